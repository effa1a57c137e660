// Copyright korvane authors.

#include "client/probe/workers.h"

#include <pthread.h>

#include <algorithm>

#include "client/panichandler/panichandler.h"

namespace korvane::probe {

WorkerPool::WorkerPool(int threads, std::shared_ptr<log::Logger> logger)
    : size_(std::max(threads, 1)), logger_(std::move(logger)) {
  threads_.reserve(static_cast<size_t>(size_));
  for (int i = 0; i < size_; ++i) {
    // A job that fails leaves a crash report, as the loops do.
    threads_.push_back(panichandler::Start(logger_, [this, stop = stop_.get_token()] {
      // Named, so that an operator (and a test) can count them.
      pthread_setname_np(pthread_self(), "kvn-worker");
      run(stop);
    }));
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  std::deque<Job> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  stop_.request_stop();
  cv_.NotifyAll();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Jobs never started release what they hold here, on the stopping thread.
  dropped.clear();
  MutexLock lock(mu_);
  jobs_.clear();  // submitted by the last jobs while they ended
}

void WorkerPool::Submit(Job job) {
  {
    MutexLock lock(mu_);
    if (stopping_) return;  // dropped as the pool goes
    jobs_.push_back(std::move(job));
  }
  cv_.NotifyOne();
}

void WorkerPool::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [&]() KVN_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(stop);
  }
}

}  // namespace korvane::probe
