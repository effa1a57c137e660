// Copyright korvane authors.
#include "base/clock.h"

#include <iterator>

#include "base/thread.h"

namespace korvane {

Clock* Clock::Real() {
  static RealClock* clock = new RealClock();
  return clock;
}

FakeClock::FakeClock(WallTime wall) : mono_(std::chrono::hours(24 * 365)), wall_(wall) {}

MonoTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return mono_;
}

WallTime FakeClock::WallNow() const {
  MutexLock lock(mu_);
  return wall_;
}

void FakeClock::Sleep(Duration d) {
  MutexLock lock(mu_);
  const MonoTime until = mono_ + d;
  if (mono_ >= until) return;
  const auto wait = waits_.insert(until);
  waiters_cv_.NotifyAll();
  cv_.Wait(mu_, [&]() KVN_REQUIRES(mu_) { return mono_ >= until; });
  waits_.erase(wait);
  waiters_cv_.NotifyAll();
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          MonoTime deadline, const std::function<bool()>& pred) {
  // The listener may outlive this wait (Advance runs a copy of the list), so
  // it reaches the waiter's mutex and cv only while the wait is on.
  struct Waker {
    Mutex mu;
    bool on KVN_GUARDED_BY(mu) = true;
  };
  auto waker = std::make_shared<Waker>();
  std::mutex* waiterMu = lock.mutex();
  const uint64_t id = AddListener([waker, waiterMu, &cv] {
    MutexLock w(waker->mu);
    if (!waker->on) return;
    // Taking the waiter's mutex orders this wake-up after its check of the time.
    { std::lock_guard g(*waiterMu); }
    cv.notify_all();
  });
  if (!pred() && Now() < deadline) {
    std::multiset<MonoTime>::iterator wait;
    {
      MutexLock g(mu_);
      wait = waits_.insert(deadline);
    }
    waiters_cv_.NotifyAll();
    do {
      cv.wait(lock);
    } while (!pred() && Now() < deadline);
    {
      MutexLock g(mu_);
      waits_.erase(wait);
    }
    waiters_cv_.NotifyAll();
  }
  RemoveListener(id);
  // Never wait for the waker while holding the waiter's mutex: the waker takes
  // them in the other order.
  lock.unlock();
  {
    MutexLock w(waker->mu);
    waker->on = false;
  }
  lock.lock();
  return pred();
}

void FakeClock::Advance(Duration d) {
  std::vector<std::function<void()>> listeners;
  {
    MutexLock lock(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    for (auto& [id, fn] : listeners_) listeners.push_back(fn);
  }
  cv_.NotifyAll();
  waiters_cv_.NotifyAll();
  for (auto& fn : listeners) fn();
}

bool FakeClock::WaitForWaiters(const std::function<bool(size_t)>& pred,
                               std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // A waiter whose time has come counts no more even before its thread runs,
  // so a driving test never moves time on past a wake-up not yet seen.
  return waiters_cv_.WaitFor(mu_, timeout, [&]() KVN_REQUIRES(mu_) {
    return pred(static_cast<size_t>(std::distance(waits_.upper_bound(mono_), waits_.end())));
  });
}

void FakeClock::Wake() {
  // Taking the lock orders this wake-up after a waiter's check.
  { MutexLock lock(mu_); }
  waiters_cv_.NotifyAll();
}

uint64_t FakeClock::AddListener(std::function<void()> fn) {
  MutexLock lock(mu_);
  uint64_t id = next_listener_++;
  listeners_[id] = std::move(fn);
  return id;
}

void FakeClock::RemoveListener(uint64_t id) {
  MutexLock lock(mu_);
  listeners_.erase(id);
}

TimerService::TimerService(Clock* clock) : clock_(clock), fake_(dynamic_cast<FakeClock*>(clock)) {
  if (fake_ != nullptr) {
    listener_ = fake_->AddListener([this] { fireDue(); });
  } else {
    worker_ = StartThread([this] { run(); });
  }
}

TimerService::~TimerService() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (fake_ != nullptr) fake_->RemoveListener(listener_);
  if (worker_.joinable()) worker_.join();
}

TimerService::TimerId TimerService::AfterFunc(Duration d, std::function<void()> fn) {
  MutexLock lock(mu_);
  TimerId id = next_++;
  Entry at{clock_->Now() + d, id};
  // The worker sleeps until the first deadline: only an earlier one wakes it.
  const bool first = queue_.empty() || at < queue_.begin()->first;
  queue_.emplace(at, id);
  timers_.emplace(id, Timer{at, std::move(fn)});
  if (first) cv_.NotifyAll();
  return id;
}

bool TimerService::Stop(TimerId id) {
  MutexLock lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  queue_.erase(it->second.at);
  timers_.erase(it);
  return true;
}

bool TimerService::Reset(TimerId id, Duration d) {
  MutexLock lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  queue_.erase(it->second.at);
  it->second.at = Entry{clock_->Now() + d, next_++};
  const bool first = queue_.empty() || it->second.at < queue_.begin()->first;
  queue_.emplace(it->second.at, id);
  if (first) cv_.NotifyAll();
  return true;
}

size_t TimerService::pending() const {
  MutexLock lock(mu_);
  return timers_.size();
}

void TimerService::fireDue() {
  // One timer at a time, so that a callback may make, stop or reset timers.
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      if (stopping_ || queue_.empty()) return;
      auto first = queue_.begin();
      if (first->first.deadline > clock_->Now()) return;
      auto it = timers_.find(first->second);
      fn = std::move(it->second.fn);
      timers_.erase(it);
      queue_.erase(first);
    }
    fn();
  }
}

void TimerService::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    MonoTime next = queue_.begin()->first.deadline;
    if (next > clock_->Now()) {
      cv_.WaitUntil(mu_, next);
      continue;
    }
    lock.Unlock();
    fireDue();
    lock.Lock();
  }
}

}  // namespace korvane
