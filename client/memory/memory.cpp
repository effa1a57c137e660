// Copyright korvane authors.
#include "client/memory/memory.h"

#include <malloc.h>

#include <atomic>

namespace korvane::memory {

MemStats ReadMemStats() {
  const struct mallinfo2 mi = mallinfo2();
  MemStats s;
  s.Alloc = mi.uordblks + mi.hblkhd;
  s.HeapArena = mi.arena;
  s.HeapMmap = mi.hblkhd;
  return s;
}

struct monitorRunner::State {
  // Read without the lock at the start of each tick, and again under mu before the next timer is
  // armed.
  std::atomic<bool> shouldStop{false};
  Mutex mu;
  TimerService::TimerId timer KVN_GUARDED_BY(mu) = 0;
};

void monitorRunner::Start(MemoryMonitor* monitor, Duration interval,
                          std::function<void(uint64_t, uint64_t)> notify) {
  state_ = std::make_shared<State>();
  TimerService* timers = monitor->timers_;
  // Each poll arms the next; the chain holds the state only weakly so that a
  // stopped runner's last timer does nothing.
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<State> weak = state_;
  *tick = [monitor, interval, notify = std::move(notify), timers, weak,
           tick_weak = std::weak_ptr(tick)] {
    auto st = weak.lock();
    // A runner destroyed by SetUpdateInterval leaves its pending timer only a dead weak pointer,
    // so that tick returns without polling.
    if (!st || st->shouldStop.load()) return;
    const MemStats s = monitor->reader_();
    uint64_t limit;
    {
      MutexLock lock(monitor->mu_);
      monitor->stats_ = s;
      limit = monitor->maxAlloc_;
    }
    // Strictly above the limit: with limit 1000, 1000 bytes call nobody and 1001 do. notify runs
    // after mu_ is released.
    if (limit != 0 && s.Alloc > limit) notify(s.Alloc, limit);
    MutexLock lock(st->mu);
    // A Stop that arrived during the poll or the notifications ends the chain here instead of
    // arming another timer.
    if (st->shouldStop.load()) return;
    // Locking the weak self succeeds because the closure running this tick holds the strong
    // reference. The new timer's closure then takes it over, so the function is freed once no
    // timer is armed.
    if (auto next = tick_weak.lock())
      st->timer = timers->AfterFunc(interval, [next] { (*next)(); });
  };
  // Arming under the state's lock makes a tick's rearm, which takes the same lock, wait until this
  // timer id is stored.
  MutexLock lock(state_->mu);
  state_->timer = timers->AfterFunc(Duration::zero(), [tick] { (*tick)(); });
}

void monitorRunner::Stop() {
  if (!state_) return;
  state_->shouldStop.store(true);
}

MemoryMonitor::MemoryMonitor(uint64_t maxAlloc, TimerService* timers, StatsReader reader)
    : timers_(timers), reader_(std::move(reader)), maxAlloc_(maxAlloc) {
  if (timers_ == nullptr) {
    own_timers_ = std::make_unique<TimerService>();
    timers_ = own_timers_.get();
  }
}

MemoryMonitor::~MemoryMonitor() {
  Stop();
  own_timers_.reset();  // joins the worker before the members it reads go
}

void MemoryMonitor::Subscribe(SubscriberCallback callback) {
  MutexLock lock(mu_);
  subscribers_.push_back(std::move(callback));
}

void MemoryMonitor::SetUpdateInterval(Duration interval) {
  if (interval == interval_) return;
  interval_ = interval;
  if (runner_) {
    runner_->Stop();
    runner_.reset();
  }
  // Zero or negative intervals leave polling stopped, though the value is still kept in interval_.
  if (interval <= Duration::zero()) return;
  runner_ = std::make_unique<monitorRunner>();
  runner_->Start(this, interval, [this](uint64_t alloc, uint64_t limit) {
    // Subscribers are copied under mu_ and called without it, so a subscriber added mid-poll is
    // first called by the next poll.
    std::vector<SubscriberCallback> subs;
    {
      MutexLock lock(mu_);
      subs = subscribers_;
    }
    for (auto& cb : subs) cb(alloc, limit);
  });
}

uint64_t MemoryMonitor::MaxAlloc() const {
  MutexLock lock(mu_);
  return maxAlloc_;
}

void MemoryMonitor::SetMaxAlloc(uint64_t bytes) {
  MutexLock lock(mu_);
  maxAlloc_ = bytes;
}

Duration MemoryMonitor::UpdateInterval() const { return interval_; }

MemStats MemoryMonitor::LastStats() const {
  MutexLock lock(mu_);
  return stats_;
}

std::unique_ptr<MemoryMonitor> NewMonitor(uint64_t maxAlloc, TimerService* timers,
                                          StatsReader reader) {
  auto m = std::make_unique<MemoryMonitor>(maxAlloc, timers, std::move(reader));
  // Setting the interval starts the runner, which arms the first poll at zero delay.
  m->SetUpdateInterval(std::chrono::seconds(10));
  return m;
}

}  // namespace korvane::memory
