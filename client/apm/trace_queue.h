// Copyright korvane authors.
//
// The trace sender's queue: one first-in-first-out queue of compressed batches
// per credentials string, taken in turn (round robin over the credentials, so
// one busy environment cannot starve the others), with eviction policies
// tested on every push, eviction of the oldest entries across all queues, and
// an optional per-credentials rate limit. TraceSendQueue's lock guards the map,
// every queue in it and the policies; it is never held while calling out.
// TraceBucketQueue is not thread-safe on its own (it lives under that lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "client/http/agent_service.h"
#include "client/statsd/statsd.h"
#include "log/logger.h"

namespace korvane::apm {

struct TraceQueueEntry {
  std::shared_ptr<http::APMTracesBatch> TracesBatch;
  WallTime QueuedTime;     // when the batch first entered the queue; kept across retries
  int64_t RetryCount = 0;  // failed uploads so far

  void PrepareForRetry() { ++RetryCount; }
};

TraceQueueEntry NewTraceQueueEntry(std::shared_ptr<http::APMTracesBatch> batch, WallTime now);

class TraceBucketQueue;
// True when the entry is to be dropped.
using EvictionCriteria = std::function<bool(const TraceBucketQueue&, const TraceQueueEntry&)>;

class TraceBucketQueue {
 public:
  explicit TraceBucketQueue(Clock* clock = Clock::Real());
  void Init();  // no rate limit; the next fetch is now

  void Push(TraceQueueEntry entry) { traces_.push_back(std::move(entry)); }
  size_t Len() const { return traces_.size(); }
  std::optional<TraceQueueEntry> Pop();
  // Removes and returns the matching entries, in queue order.
  std::vector<TraceQueueEntry> Evict(const EvictionCriteria& criteria);
  // When no delay is active: sets it, computes the next fetch time, and arms a
  // timer of `duration` that clears it (through clear, which takes the owner's lock).
  void ApplyRateLimit(Duration delay, Duration duration, TimerService* timers,
                      std::function<void()> clear);
  void ClearRateLimit();
  bool canPopNext() const;
  void calculateNextFetchTime();

  const std::deque<TraceQueueEntry>& entries() const { return traces_; }
  Duration rateLimitDelay() const { return rateLimitDelay_; }
  MonoTime nextFetchAt() const { return nextFetchAt_; }

 private:
  Clock* clock_;
  std::deque<TraceQueueEntry> traces_;
  Duration rateLimitDelay_{0};
  MonoTime nextFetchAt_;
};

class TraceSendQueue {
 public:
  void Init(std::shared_ptr<statsd::Client> statsdClient, std::shared_ptr<log::Logger> logger,
            Clock* clock = Clock::Real(), TimerService* timers = nullptr);

  // Wraps the batch in a new entry (queued now, no retries) and pushes it.
  void PushRawTrace(std::shared_ptr<http::APMTracesBatch> batch);
  // Appends the entry unless a policy drops it; true when queued.
  bool Push(TraceQueueEntry entry);
  // The head of the next credentials' queue that may yield one, or none.
  std::optional<TraceQueueEntry> Pop();
  // When Pop can next give an entry, with none to give now: the earliest next
  // fetch of a rate-limited queue that holds entries; none when all are empty.
  std::optional<MonoTime> NextReady() const;
  size_t Len() const;
  // Credentials with a queue: those with entries or a rate limit (tests).
  size_t Queues() const;
  // Drops the matching entries of every queue; returns how many.
  size_t Evict(const EvictionCriteria& criteria);
  // Adds the policy and applies it to what is queued.
  void AddEvictionPolicy(EvictionCriteria criteria);
  // Drops the n oldest entries (by queued time; ties at the n-th time go too).
  void EvictOldest(size_t n);
  void ApplyEvictionPolicies();
  void RateLimitCredentials(const std::string& credentials, Duration delay, Duration duration);

  // Wakes one idle worker after a push; for the sender.
  // Called after every push, and when a rate limit ends, outside the lock.
  void SetOnPush(std::function<void()> fn);

 private:
  size_t evictLocked(TraceBucketQueue& q, const EvictionCriteria& criteria) KVN_REQUIRES(mu_);
  // A queue with nothing in it and no limit goes: credentials come and go,
  // and a peer can make new ones at will.
  static bool idle(const TraceBucketQueue& q);
  void forgetIdleLocked() KVN_REQUIRES(mu_);
  bool matchesEvictionPolicy(const TraceBucketQueue& q, const TraceQueueEntry& e) const
      KVN_REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, TraceBucketQueue> queuesByCredentials_ KVN_GUARDED_BY(mu_);
  std::vector<EvictionCriteria> evictionPolicies_ KVN_GUARDED_BY(mu_);
  std::string lastServed_ KVN_GUARDED_BY(mu_);  // round-robin cursor
  std::function<void()> onPush_;
  std::shared_ptr<statsd::Client> statsdClient_;
  std::shared_ptr<log::Logger> logger_;
  Clock* clock_ = Clock::Real();
  TimerService* timers_ = nullptr;
};

}  // namespace korvane::apm
