// Copyright korvane authors.
//
// Strand: jobs that run on a WorkerPool one at a time, in the order given.
// Work that may take long on a peer's say (the configuration of a large
// project file) goes through one, so that it never holds more than one worker
// while replies wait for the others. Thread-safe; the pool must outlive it
// and stop (dropping what it queued) before it goes.
#pragma once

#include <deque>
#include <utility>

#include "base/mutex.h"
#include "client/probe/workers.h"

namespace korvane::probe {

class Strand {
 public:
  explicit Strand(WorkerPool* pool) : pool_(pool) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void Submit(WorkerPool::Job job) {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
      if (running_) return;
      running_ = true;
    }
    next();
  }

 private:
  void next() {
    WorkerPool::Job job;
    {
      MutexLock lock(mu_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    pool_->Submit([this, job = std::move(job)](std::stop_token stop) {
      job(stop);
      next();
    });
  }

  WorkerPool* pool_;
  Mutex mu_;
  std::deque<WorkerPool::Job> jobs_ KVN_GUARDED_BY(mu_);
  bool running_ KVN_GUARDED_BY(mu_) = false;  // a job of it is queued or runs
};

}  // namespace korvane::probe
