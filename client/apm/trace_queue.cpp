// Copyright korvane authors.
#include "client/apm/trace_queue.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane::apm {

TraceQueueEntry NewTraceQueueEntry(std::shared_ptr<http::APMTracesBatch> batch, WallTime now) {
  TraceQueueEntry e;
  e.TracesBatch = std::move(batch);
  e.QueuedTime = now;
  return e;
}

// ---------------------------------------------------------------------------
// TraceBucketQueue

TraceBucketQueue::TraceBucketQueue(Clock* clock) : clock_(clock) { Init(); }

// Setting the next fetch to now, rather than leaving it unset, lets canPopNext answer true at once
// for a queue without a limit.
void TraceBucketQueue::Init() {
  rateLimitDelay_ = Duration::zero();
  nextFetchAt_ = clock_->Now();
}

std::optional<TraceQueueEntry> TraceBucketQueue::Pop() {
  if (traces_.empty()) return std::nullopt;
  TraceQueueEntry e = std::move(traces_.front());
  traces_.pop_front();
  return e;
}

// Rebuilds the deque so the kept entries and the evicted ones both keep their queue order; the
// moved-from husks in traces_ go when kept replaces it.
std::vector<TraceQueueEntry> TraceBucketQueue::Evict(const EvictionCriteria& criteria) {
  std::vector<TraceQueueEntry> out;
  std::deque<TraceQueueEntry> kept;
  for (auto& e : traces_) {
    if (criteria(*this, e)) {
      out.push_back(std::move(e));
    } else {
      kept.push_back(std::move(e));
    }
  }
  traces_ = std::move(kept);
  return out;
}

void TraceBucketQueue::ApplyRateLimit(Duration delay, Duration duration, TimerService* timers,
                                      std::function<void()> clear) {
  // A limit already in force is neither lengthened nor re-armed: the new delay and its clear
  // callback are dropped. With no timers, the delay holds until ClearRateLimit.
  if (rateLimitDelay_ > Duration::zero()) return;
  rateLimitDelay_ = delay;
  calculateNextFetchTime();
  if (timers != nullptr) timers->AfterFunc(duration, std::move(clear));
}

// The next fetch becomes now, so entries held back by the limit can be popped on the next Pop.
void TraceBucketQueue::ClearRateLimit() {
  rateLimitDelay_ = Duration::zero();
  nextFetchAt_ = clock_->Now();
}

bool TraceBucketQueue::canPopNext() const { return clock_->Now() >= nextFetchAt_; }

// With no delay this is now, so nothing is held back; with a delay of 2 s, a pop at t makes the
// next one wait until t + 2 s.
void TraceBucketQueue::calculateNextFetchTime() { nextFetchAt_ = clock_->Now() + rateLimitDelay_; }

// ---------------------------------------------------------------------------
// TraceSendQueue

void TraceSendQueue::Init(std::shared_ptr<statsd::Client> statsdClient,
                          std::shared_ptr<log::Logger> logger, Clock* clock, TimerService* timers) {
  // Only the queues are reset; the policies, the round-robin cursor and the push callback stay as
  // they were.
  MutexLock lock(mu_);
  queuesByCredentials_.clear();
  statsdClient_ = std::move(statsdClient);
  logger_ = std::move(logger);
  clock_ = clock;
  timers_ = timers;
}

void TraceSendQueue::SetOnPush(std::function<void()> fn) {
  MutexLock lock(mu_);
  onPush_ = std::move(fn);
}

void TraceSendQueue::PushRawTrace(std::shared_ptr<http::APMTracesBatch> batch) {
  Push(NewTraceQueueEntry(std::move(batch), clock_->WallNow()));
}

bool TraceSendQueue::matchesEvictionPolicy(const TraceBucketQueue& q,
                                           const TraceQueueEntry& e) const {
  for (const auto& p : evictionPolicies_) {
    if (p(q, e)) return true;
  }
  return false;
}

bool TraceSendQueue::Push(TraceQueueEntry entry) {
  std::function<void()> wake;
  {
    MutexLock lock(mu_);
    const std::string& creds = entry.TracesBatch->Credentials;
    auto it = queuesByCredentials_.find(creds);
    // The queue is made before the policy check because each policy is given the entry's queue.
    if (it == queuesByCredentials_.end())
      it = queuesByCredentials_.emplace(creds, TraceBucketQueue(clock_)).first;
    if (matchesEvictionPolicy(it->second, entry)) {
      logger_->TraceFn([&] {
        return fmt::format("Tried to queue trace with retry count {}, but was evicted immediately",
                           entry.RetryCount);
      });
      // Nor its credentials' queue, made for it: a peer's strings come once.
      if (idle(it->second)) queuesByCredentials_.erase(it);
      return false;
    }
    logger_->TraceFn(
        [&] { return fmt::format("Queueing trace with retry count {}", entry.RetryCount); });
    it->second.Push(std::move(entry));
    // Copied under the lock and called after it is released, so the callback may itself take mu_
    // (to Pop, say) without deadlock.
    wake = onPush_;
  }
  if (wake) wake();
  return true;
}

std::optional<TraceQueueEntry> TraceSendQueue::Pop() {
  MutexLock lock(mu_);
  if (queuesByCredentials_.empty()) return std::nullopt;
  // Round robin: start after the credentials served last, wrap around once.
  auto start = queuesByCredentials_.upper_bound(lastServed_);
  auto it = start;
  // Each queue is visited at most once: the iterator wraps to begin when it reaches the end.
  for (size_t i = 0; i < queuesByCredentials_.size(); ++i, ++it) {
    if (it == queuesByCredentials_.end()) it = queuesByCredentials_.begin();
    TraceBucketQueue& q = it->second;
    if (q.Len() == 0 || !q.canPopNext()) continue;
    auto e = q.Pop();
    // Sets when this queue may yield again; a rate-limited queue then waits its delay.
    q.calculateNextFetchTime();
    lastServed_ = it->first;
    logger_->TraceFn([&] { return fmt::format("Pop trace with retry count {}", e->RetryCount); });
    // The cursor was copied before the erase, so it stays valid for the next Pop.
    if (idle(q)) queuesByCredentials_.erase(it);
    return e;
  }
  // Every queue is empty or held back by its limit; NextReady tells when to try again.
  return std::nullopt;
}

std::optional<MonoTime> TraceSendQueue::NextReady() const {
  MutexLock lock(mu_);
  std::optional<MonoTime> next;
  for (const auto& [c, q] : queuesByCredentials_) {
    if (q.Len() == 0) continue;
    // Only queues holding entries count. An unlimited queue's next fetch is at or before now, so
    // it wins.
    if (!next || q.nextFetchAt() < *next) next = q.nextFetchAt();
  }
  return next;
}

size_t TraceSendQueue::Len() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [c, q] : queuesByCredentials_) n += q.Len();
  return n;
}

size_t TraceSendQueue::evictLocked(TraceBucketQueue& q, const EvictionCriteria& criteria) {
  // The evicted entries are destroyed here, dropping their references to their batches.
  const size_t n = q.Evict(criteria).size();
  if (n > 0) logger_->TraceFn([&] { return fmt::format("Evicted {} traces", n); });
  return n;
}

size_t TraceSendQueue::Evict(const EvictionCriteria& criteria) {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [c, q] : queuesByCredentials_) n += evictLocked(q, criteria);
  forgetIdleLocked();
  return n;
}

void TraceSendQueue::AddEvictionPolicy(EvictionCriteria criteria) {
  MutexLock lock(mu_);
  evictionPolicies_.push_back(criteria);
  // The new policy applies at once to what is queued, and to every later Push through
  // matchesEvictionPolicy.
  for (auto& [c, q] : queuesByCredentials_) evictLocked(q, criteria);
  forgetIdleLocked();
}

size_t TraceSendQueue::Queues() const {
  MutexLock lock(mu_);
  return queuesByCredentials_.size();
}

bool TraceSendQueue::idle(const TraceBucketQueue& q) {
  return q.Len() == 0 && q.rateLimitDelay() == Duration::zero();
}

void TraceSendQueue::forgetIdleLocked() {
  std::erase_if(queuesByCredentials_, [](const auto& cq) { return idle(cq.second); });
}

void TraceSendQueue::ApplyEvictionPolicies() {
  MutexLock lock(mu_);
  for (auto& [c, q] : queuesByCredentials_) {
    evictLocked(q, [this](const TraceBucketQueue& bq, const TraceQueueEntry& e) {
      mu_.AssertHeld();  // run at once, under the lock
      return matchesEvictionPolicy(bq, e);
    });
  }
  forgetIdleLocked();
}

// The threshold is the n-th earliest queued time, and every entry at or before it goes. With times
// 1, 2, 2, 3 and n = 2, the threshold is 2 and three entries go. With n at or above the count, all
// of them go.
void TraceSendQueue::EvictOldest(size_t n) {
  if (n == 0) return;
  MutexLock lock(mu_);
  std::vector<WallTime> times;
  for (const auto& [c, q] : queuesByCredentials_) {
    for (const auto& e : q.entries()) times.push_back(e.QueuedTime);
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  const bool all = n >= times.size();
  const WallTime threshold = all ? times.back() : times[n - 1];
  for (auto& [c, q] : queuesByCredentials_) {
    evictLocked(q, [threshold](const TraceBucketQueue&, const TraceQueueEntry& e) {
      return e.QueuedTime <= threshold;
    });
  }
  forgetIdleLocked();
}

void TraceSendQueue::RateLimitCredentials(const std::string& credentials, Duration delay,
                                          Duration duration) {
  MutexLock lock(mu_);
  // Kept while the limit lasts, though nothing waits in it.
  auto it = queuesByCredentials_.try_emplace(credentials, TraceBucketQueue(clock_)).first;
  it->second.ApplyRateLimit(delay, duration, timers_, [this, credentials] {
    std::function<void()> wake;
    {
      MutexLock l(mu_);
      // The queue is looked up again, since Init may have cleared the map before the timer fired.
      if (auto q = queuesByCredentials_.find(credentials); q != queuesByCredentials_.end()) {
        q->second.ClearRateLimit();
        if (idle(q->second)) queuesByCredentials_.erase(q);
      }
      // The callback is taken even when the queue is gone, so an idle worker is still woken and
      // can look again.
      wake = onPush_;
    }
    // Entries held back by the limit can go now.
    if (wake) wake();
  });
}

}  // namespace korvane::apm
