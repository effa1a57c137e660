// Copyright korvane authors.
//
// WorkerPool: the agent's fixed set of threads for CPU work on bytes already
// received: building a profiler reply (which verifies a signature), a slot's
// configuration and header section, parsing and merging profile streams, and
// writing finished profiles. A job never reads or writes a socket and never
// waits for a peer; it posts its result to the connection's event loop. Jobs
// run in the order submitted, each on whichever thread is free, or on one
// thread named by SubmitTo (a slot's parsing stays on one thread, so its graph
// is made in one heap); a worker alternates between its own jobs and the
// others, and a long piece of work is split by its owner into jobs that
// submit their successor, so that other work gets its turn.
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

  // Queues job for any worker; after Stop it is dropped unrun.
  void Submit(Job job);
  // Queues job for worker (0 to size() - 1) only.
  void SubmitTo(int worker, Job job);
  // Asks running jobs to stop, drops queued ones and joins the threads.
  void Stop();
  int size() const { return size_; }

 private:
  void run(int worker, std::stop_token stop);
  // Wakes worker when it waits; REQUIRES mu_.
  void wakeLocked(int worker) KVN_REQUIRES(mu_);

  const int size_;
  std::shared_ptr<log::Logger> logger_;
  Mutex mu_;
  std::vector<std::unique_ptr<CondVar>> cvs_;  // one per worker, each waits on its own
  std::deque<Job> jobs_ KVN_GUARDED_BY(mu_);   // for any worker
  std::vector<std::deque<Job>> own_ KVN_GUARDED_BY(mu_);
  std::vector<int> idle_ KVN_GUARDED_BY(mu_);  // workers waiting, the last to wait last
  bool stopping_ KVN_GUARDED_BY(mu_) = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::probe
