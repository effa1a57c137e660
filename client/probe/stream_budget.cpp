// Copyright korvane authors.

#include "client/probe/stream_budget.h"

#include <algorithm>

#include "client/probe/aggregation.h"

namespace korvane::probe {

StreamBudget::StreamBudget(size_t limit, int permits, size_t graphLimit)
    : limit_(limit), permits_(std::max(permits, 1)), graphLimit_(graphLimit) {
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

size_t StreamBudget::WaitingGraphsHighWater() const {
  MutexLock lock(mu_);
  return graphHigh_;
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

void StreamBudget::permitTakenLocked(Aggregator* who, Actions* then) {
  graphWaitsLocked(who, then);
  who->lockedBy(*this);
  if (held_ <= limit_ || who->carried() <= kKeptLine) return;
  if (auto stalled = who->weak_from_this().lock()) {
    then->push_back([stalled] { stalled->stalled(); });
  }
}

void StreamBudget::graphWaitsLocked(Aggregator* who, Actions* then) {
  who->lockedBy(*this);
  const size_t bytes = who->graph();
  if (bytes == 0 || graphAt_.contains(who)) return;
  if (graphLimit_ > 0 && bytes > graphLimit_) return who->dropped(then);
  auto [named, added] = graphs_.try_emplace(who->query());
  QueryGraphs* query = &named->second;
  if (added) {
    query->signedPart = who->query();
  } else {
    heaviest_.erase(weightOf(query));
  }
  query->graphs.push_back(WaitingGraph{who, who->weak_from_this(), bytes, graphsSince_++});
  query->bytes += bytes;
  heaviest_.insert(weightOf(query));
  graphAt_[who] = GraphAt{query, std::prev(query->graphs.end())};
  graphBytes_ += bytes;
  while (graphLimit_ > 0 && graphBytes_ > graphLimit_) {
    const WaitingGraph& first = std::get<QueryGraphs*>(*heaviest_.rbegin())->graphs.front();
    std::shared_ptr<Aggregator> gone = first.who.lock();
    graphWorksLocked(first.key);
    if (gone) {
      gone->lockedBy(*this);
      gone->dropped(then);
      // Its last reference goes after the lock, with the actions.
      then->push_back([gone] {});
    }
  }
  graphHigh_ = std::max(graphHigh_, graphBytes_);
}

void StreamBudget::graphWorksLocked(const Aggregator* who) {
  auto it = graphAt_.find(who);
  if (it == graphAt_.end()) return;
  QueryGraphs* query = it->second.query;
  heaviest_.erase(weightOf(query));
  graphBytes_ -= it->second.at->bytes;
  query->bytes -= it->second.at->bytes;
  query->graphs.erase(it->second.at);
  graphAt_.erase(it);
  if (query->graphs.empty()) {
    graphs_.erase(graphs_.find(query->signedPart));
  } else {
    heaviest_.insert(weightOf(query));
  }
}

bool StreamBudget::takePermitLocked(const std::shared_ptr<Aggregator>& who, Actions* then) {
  const Aggregator* a = who.get();
  if (auto it = states_.find(a); it != states_.end()) {
    if (it->second.state == Permit::kWaiting) return false;
    if (it->second.state == Permit::kResting) {
      resting_.remove(who.get());
      it->second.state = Permit::kHolding;
    }
    return true;
  }
  if (free_.empty() && !resting_.empty()) {
    // The holder that has waited longest for its peer gives its permit up; it
    // asks again once its peer sends more. Its graph starts waiting when the
    // one taking the permit has stopped: never does it make room for that one.
    graphWorksLocked(a);
    auto idle = states_.find(resting_.front());
    permitTakenLocked(resting_.front(), then);
    free_.push_back(idle->second.index);
    states_.erase(idle);
    resting_.pop_front();
  }
  if (!free_.empty()) {
    states_[a] = Permitted{Permit::kHolding, free_.back()};
    free_.pop_back();
    graphWorksLocked(a);
    return true;
  }
  states_[a] = Permitted{Permit::kWaiting, -1};
  waiting_.push_back(who);
  return false;
}

void StreamBudget::restLocked(Aggregator* who, Actions* then) {
  auto it = states_.find(who);
  if (it == states_.end() || it->second.state != Permit::kHolding) return;
  if (!waiting_.empty()) {
    graphWorksLocked(waiting_.front().get());  // the one it goes to, as above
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
  graphWorksLocked(who);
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
  if (was.state == Permit::kResting) resting_.remove_if([who](auto* r) { return r == who; });
  free_.push_back(was.index);
  grantLocked(then);
}

void StreamBudget::grantLocked(Actions* then) {
  while (!free_.empty() && !waiting_.empty()) {
    std::shared_ptr<Aggregator> next = std::move(waiting_.front());
    waiting_.pop_front();
    states_[next.get()] = Permitted{Permit::kHolding, free_.back()};
    free_.pop_back();
    graphWorksLocked(next.get());
    next->lockedBy(*this);
    next->granted(then);
  }
}

}  // namespace korvane::probe
