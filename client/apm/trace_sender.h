// Copyright korvane authors.
//
// TraceSender: the daemon's uploader of trace batches. A feeder moves batches
// from the APM's Traces queue into the TraceSendQueue; workers upload them with
// PostAPMTraces and act on the status: 2xx counts "apm.trace-send" and feeds a
// returned configuration (versioned by the answer's header, else the SHA-1 of
// the body) into the bucket, or, when it cannot be used (undecodable, or past
// the answer's size cap, which leaves the batch sent), logs why at WARNING and
// keeps the bucket's; no answer or 5xx retries after Retry-After or
// 1, 2, 4 ... 1024 seconds, then 30 minutes; 4xx bans the credentials and drops
// their queued batches; 3xx drops the batch. A batch is dropped after
// maxRetries retries, or when it is pushed after its expiry. A Retry-After is
// capped at the longest retry interval, and a batch whose retry would come
// after its expiry is dropped at once. Retries wait on a TimerService (a
// FakeClock in tests). A batch counts in the intake's trace bound until it
// is let go (TraceBudget); one dropped there while it waits is skipped. Thread-
// safe; the destructor stops every task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "client/apm/apm.h"
#include "client/apm/trace_budget.h"
#include "client/apm/trace_queue.h"
#include "client/http/agent_service.h"
#include "client/statsd/statsd.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::apm {

struct SenderOptions {
  TimerService* timers = nullptr;  // null: the sender makes one on the real clock
  // Where the lines of failed uploads go: a peer's made-up credentials bring
  // one refused upload each. At most one a second of each kind; null: each is
  // written.
  std::shared_ptr<log::LineLimiter> lines;
};

class TraceSender {
 public:
  TraceSender() = default;
  ~TraceSender();
  TraceSender(const TraceSender&) = delete;
  TraceSender& operator=(const TraceSender&) = delete;

  // maxRetries < 1 becomes 20. Adds the retry-and-expiry eviction policy.
  void Init(std::shared_ptr<APM> apm, std::shared_ptr<http::AgentService> api,
            std::shared_ptr<statsd::Client> statsdClient, std::shared_ptr<log::Logger> logger,
            int64_t maxRetries, SenderOptions options = {});
  // n < 1: nothing starts. Otherwise n upload workers and one feeder.
  void StartWithWorkerCount(int n);
  // Drops about percent % of the queued batches, oldest first; nothing with 10 or fewer.
  void EvictOldestPercent(int64_t percent);

  TraceSendQueue& queue() { return queue_; }
  int64_t maxRetries() const { return maxRetries_; }
  static constexpr Duration kMaxRetryInterval = std::chrono::minutes(30);
  // Dropped batches held past which the feeder sweeps the queue.
  static constexpr size_t kSweepDropped = 64;

  // Uploads one entry and acts on the answer; the workers' step, public for tests.
  void sendOne(TraceQueueEntry entry);

 private:
  void feed(std::stop_token stop);
  void work();
  // The upload of a batch and what its answer calls for; the delay after
  // which to try it again, if it is to be.
  std::optional<Duration> post(const TraceQueueEntry& entry);
  void requeueAfter(TraceQueueEntry entry, Duration delay);

  TraceSendQueue queue_;
  std::shared_ptr<APM> apm_;
  std::shared_ptr<http::AgentService> api_;
  std::shared_ptr<statsd::Client> statsd_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<log::LineLimiter> lines_;
  int64_t maxRetries_ = 20;
  std::unique_ptr<TimerService> own_timers_;
  TimerService* timers_ = nullptr;
  std::atomic<bool> running_{false};
  Mutex mu_;
  CondVar wake_;
  bool stopping_ KVN_GUARDED_BY(mu_) = false;
  uint64_t pushes_ KVN_GUARDED_BY(mu_) = 0;  // wakes an idle worker
  std::vector<std::jthread> threads_;
  // Retry timers hold this, not the sender: after the sender is gone they do
  // nothing. The entries waiting for their retry are kept here, not in the
  // timers, so that the records of batches dropped at the trace bound
  // meanwhile are swept as those in the queue are: a service's Retry-After
  // holds a retry for up to half an hour.
  struct Alive {
    Mutex mu;
    bool alive KVN_GUARDED_BY(mu) = true;
    std::unordered_map<uint64_t, TraceQueueEntry> retrying KVN_GUARDED_BY(mu);
    uint64_t next KVN_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // Drops the records of batches dropped at the trace bound, queued or
  // waiting for their retry.
  void sweepDropped();
};

std::shared_ptr<TraceSender> NewTraceSender(std::shared_ptr<APM> apm,
                                            std::shared_ptr<http::AgentService> api,
                                            std::shared_ptr<statsd::Client> statsdClient,
                                            std::shared_ptr<log::Logger> logger, int64_t maxRetries,
                                            SenderOptions options = {});

}  // namespace korvane::apm
