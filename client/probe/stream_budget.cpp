// Copyright korvane authors.

#include "client/probe/stream_budget.h"

#include <algorithm>

#include "client/probe/aggregation.h"

namespace korvane::probe {

StreamBudget::StreamBudget(size_t limit, int permits)
    : limit_(limit), permits_(std::max(permits, 1)) {
  MutexLock lock(mu_);
  for (int i = permits_ - 1; i >= 0; --i) free_.push_back(i);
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

bool StreamBudget::holdsLocked(const Aggregator* who) const { return permitLocked(who) >= 0; }

int StreamBudget::permitLocked(const Aggregator* who) const {
  auto it = states_.find(who);
  return it == states_.end() ? -1 : it->second.index;
}

void StreamBudget::permitTakenLocked(const Aggregator* who, Actions* then) {
  if (held_ <= limit_ || who->carried() <= kKeptLine) return;
  if (auto stalled = who->weak_from_this().lock()) {
    then->push_back([stalled] { stalled->stalled(); });
  }
}

bool StreamBudget::takePermitLocked(const std::shared_ptr<Aggregator>& who, Actions* then) {
  const Aggregator* a = who.get();
  if (auto it = states_.find(a); it != states_.end()) {
    if (it->second.state == Permit::kWaiting) return false;
    if (it->second.state == Permit::kResting) {
      resting_.remove(a);
      it->second.state = Permit::kHolding;
    }
    return true;
  }
  if (free_.empty() && !resting_.empty()) {
    // The holder that has waited longest for its peer gives its permit up; it
    // asks again once its peer sends more.
    auto idle = states_.find(resting_.front());
    permitTakenLocked(idle->first, then);
    free_.push_back(idle->second.index);
    states_.erase(idle);
    resting_.pop_front();
  }
  if (!free_.empty()) {
    states_[a] = Permitted{Permit::kHolding, free_.back()};
    free_.pop_back();
    return true;
  }
  states_[a] = Permitted{Permit::kWaiting, -1};
  waiting_.push_back(who);
  return false;
}

void StreamBudget::restLocked(const Aggregator* who, Actions* then) {
  auto it = states_.find(who);
  if (it == states_.end() || it->second.state != Permit::kHolding) return;
  if (!waiting_.empty()) {
    permitTakenLocked(who, then);
    free_.push_back(it->second.index);
    states_.erase(it);
    grantLocked(then);
    return;
  }
  it->second.state = Permit::kResting;
  resting_.push_back(who);
}

void StreamBudget::dropPermitLocked(const Aggregator* who, Actions* then) {
  auto it = states_.find(who);
  if (it == states_.end()) return;
  const Permitted was = it->second;
  states_.erase(it);
  if (was.state == Permit::kWaiting) {
    auto w = std::find_if(waiting_.begin(), waiting_.end(),
                          [who](const auto& x) { return x.get() == who; });
    if (w != waiting_.end()) waiting_.erase(w);
    return;
  }
  if (was.state == Permit::kResting) resting_.remove(who);
  free_.push_back(was.index);
  grantLocked(then);
}

void StreamBudget::grantLocked(Actions* then) {
  while (!free_.empty() && !waiting_.empty()) {
    std::shared_ptr<Aggregator> next = std::move(waiting_.front());
    waiting_.pop_front();
    states_[next.get()] = Permitted{Permit::kHolding, free_.back()};
    free_.pop_back();
    next->granted(then);
  }
}

}  // namespace korvane::probe
