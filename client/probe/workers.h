// Copyright korvane authors.
//
// WorkerPool: the agent's fixed set of threads for CPU work on bytes already
// received: building a profiler reply (which verifies a signature), a slot's
// configuration and header section, parsing and merging profile streams, and
// writing finished profiles. A job never reads or writes a socket and never
// waits for a peer; it posts its result to the connection's event loop. Jobs
// run in the order submitted, each on whichever thread is free; a long piece
// of work is split by its owner into jobs that submit their successor, so
// that other work gets its turn.
//
// The pool owns its threads (named "kvn-worker"), started by the constructor
// and joined by the destructor, which first asks running jobs to stop (the
// token each job receives) and drops the jobs not started. Submit is
// thread-safe, also from a job.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "log/logger.h"

namespace korvane::probe {

class WorkerPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  // threads is at least 1.
  WorkerPool(int threads, std::shared_ptr<log::Logger> logger);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; after Stop it is dropped unrun.
  void Submit(Job job);
  // Asks running jobs to stop, drops queued ones and joins the threads.
  void Stop();
  int size() const { return size_; }

 private:
  void run(std::stop_token stop);

  const int size_;
  std::shared_ptr<log::Logger> logger_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Job> jobs_ KVN_GUARDED_BY(mu_);
  bool stopping_ KVN_GUARDED_BY(mu_) = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::probe
