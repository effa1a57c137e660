// Copyright korvane authors.

#include "client/probe/workers.h"

#include <pthread.h>

#include <algorithm>

#include "client/panichandler/panichandler.h"

namespace korvane::probe {

WorkerPool::WorkerPool(int threads, std::shared_ptr<log::Logger> logger)
    : size_(std::max(threads, 1)), logger_(std::move(logger)) {
  const auto n = static_cast<size_t>(size_);
  for (size_t i = 0; i < n; ++i) cvs_.push_back(std::make_unique<CondVar>());
  {
    MutexLock lock(mu_);
    own_.resize(n);
  }
  threads_.reserve(n);
  for (int i = 0; i < size_; ++i) {
    // A job that fails leaves a crash report, as the loops do.
    threads_.push_back(
        panichandler::Start(logger_, [this, i, stop = stop_.get_token()] { run(i, stop); }));
    // Named here rather than by the thread itself, so that every worker bears
    // its name once the pool is made (an operator, and a test, count them).
    pthread_setname_np(threads_.back().native_handle(), "kvn-worker");
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  std::deque<Job> dropped;
  std::vector<std::deque<Job>> droppedOwn;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    droppedOwn.swap(own_);
    own_.resize(static_cast<size_t>(size_));
  }
  stop_.request_stop();
  for (auto& cv : cvs_) cv->NotifyAll();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Jobs never started release what they hold here, on the stopping thread.
  dropped.clear();
  droppedOwn.clear();
}

void WorkerPool::wakeLocked(int worker) {
  auto it = std::find(idle_.begin(), idle_.end(), worker);
  if (it == idle_.end()) return;  // busy: it looks again before it waits
  idle_.erase(it);
  cvs_[static_cast<size_t>(worker)]->NotifyOne();
}

void WorkerPool::Submit(Job job) {
  MutexLock lock(mu_);
  if (stopping_) return;  // dropped as the pool goes
  jobs_.push_back(std::move(job));
  // The worker that waited last: its cache is the warmest.
  if (!idle_.empty()) wakeLocked(idle_.back());
}

void WorkerPool::SubmitTo(int worker, Job job) {
  MutexLock lock(mu_);
  if (stopping_) return;
  own_[static_cast<size_t>(worker)].push_back(std::move(job));
  wakeLocked(worker);
}

void WorkerPool::run(int worker, std::stop_token stop) {
  const auto self = static_cast<size_t>(worker);
  bool ownLast = false;
  for (;;) {
    Job job;
    {
      MutexLock lock(mu_);
      while (!stopping_ && jobs_.empty() && own_[self].empty()) {
        if (std::find(idle_.begin(), idle_.end(), worker) == idle_.end()) idle_.push_back(worker);
        cvs_[self]->Wait(mu_);
      }
      if (stopping_) return;
      std::erase(idle_, worker);
      // Its own jobs and the others' in turn, so that neither waits long.
      const bool own = !own_[self].empty() && (jobs_.empty() || !ownLast);
      std::deque<Job>& from = own ? own_[self] : jobs_;
      job = std::move(from.front());
      from.pop_front();
      ownLast = own;
    }
    job(stop);
  }
}

}  // namespace korvane::probe
