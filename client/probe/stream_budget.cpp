// Copyright korvane authors.

#include "client/probe/stream_budget.h"

#include <algorithm>

#include "client/probe/aggregation.h"

namespace korvane::probe {

StreamBudget::StreamBudget(size_t limit, int permits)
    : limit_(limit), permits_(std::max(permits, 1)) {
  MutexLock lock(mu_);
  free_ = permits_;
}

void StreamBudget::SetWake(std::function<void()> wake) {
  MutexLock lock(mu_);
  wake_ = std::move(wake);
}

size_t StreamBudget::Held() const {
  MutexLock lock(mu_);
  return held_;
}

size_t StreamBudget::HighWater() const {
  MutexLock lock(mu_);
  return high_;
}

void StreamBudget::Release(size_t n) {
  Actions then;
  {
    MutexLock lock(mu_);
    releaseLocked(n, &then);
  }
  for (auto& a : then) a();
}

size_t StreamBudget::reserveLocked(size_t want, bool permitted, size_t ownPending) {
  size_t room = held_ < limit_ ? limit_ - held_ : 0;
  if (permitted && ownPending < kStreamWindow) room = std::max(room, kStreamWindow - ownPending);
  const size_t n = std::min(want, room);
  if (n == 0) {
    blocked_ = true;
    return 0;
  }
  held_ += n;
  high_ = std::max(high_, held_);
  return n;
}

void StreamBudget::holdLocked(size_t n) {
  held_ += n;
  high_ = std::max(high_, held_);
}

void StreamBudget::releaseLocked(size_t n, Actions* then) {
  held_ -= std::min(n, held_);
  if (blocked_ && held_ < limit_) {
    blocked_ = false;
    if (wake_) then->push_back(wake_);
  }
}

bool StreamBudget::holdsLocked(const Aggregator* who) const {
  auto it = states_.find(who);
  return it != states_.end() && it->second != Permit::kWaiting;
}

bool StreamBudget::takePermitLocked(const std::shared_ptr<Aggregator>& who) {
  const Aggregator* a = who.get();
  if (auto it = states_.find(a); it != states_.end()) {
    if (it->second == Permit::kWaiting) return false;
    if (it->second == Permit::kResting) {
      resting_.remove(a);
      it->second = Permit::kHolding;
    }
    return true;
  }
  if (free_ == 0 && !resting_.empty()) {
    // The holder that has waited longest for its peer gives its permit up; it
    // asks again once its peer sends more.
    states_.erase(resting_.front());
    resting_.pop_front();
    ++free_;
  }
  if (free_ > 0) {
    --free_;
    states_[a] = Permit::kHolding;
    return true;
  }
  states_[a] = Permit::kWaiting;
  waiting_.push_back(who);
  return false;
}

void StreamBudget::restLocked(const Aggregator* who, Actions* then) {
  auto it = states_.find(who);
  if (it == states_.end() || it->second != Permit::kHolding) return;
  if (!waiting_.empty()) {
    states_.erase(it);
    ++free_;
    grantLocked(then);
    return;
  }
  it->second = Permit::kResting;
  resting_.push_back(who);
}

void StreamBudget::dropPermitLocked(const Aggregator* who, Actions* then) {
  auto it = states_.find(who);
  if (it == states_.end()) return;
  const Permit was = it->second;
  states_.erase(it);
  if (was == Permit::kWaiting) {
    auto w = std::find_if(waiting_.begin(), waiting_.end(),
                          [who](const auto& x) { return x.get() == who; });
    if (w != waiting_.end()) waiting_.erase(w);
    return;
  }
  if (was == Permit::kResting) resting_.remove(who);
  ++free_;
  grantLocked(then);
}

void StreamBudget::grantLocked(Actions* then) {
  while (free_ > 0 && !waiting_.empty()) {
    std::shared_ptr<Aggregator> next = std::move(waiting_.front());
    waiting_.pop_front();
    --free_;
    states_[next.get()] = Permit::kHolding;
    next->granted(then);
  }
}

}  // namespace korvane::probe
