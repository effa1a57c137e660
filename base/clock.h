// Copyright korvane authors.
//
// Clock: the source of time for everything that waits or schedules, so that
// tests can run timers, refreshes and back-offs on a FakeClock without sleeping.
// TimerService runs callbacks at clock times. With the real clock a worker
// thread fires them; with a FakeClock they fire, in deadline order, on the
// thread that calls Advance. All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace korvane {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Blocks the caller for d of this clock's time (a FakeClock waits for Advance).
  virtual void Sleep(Duration d) = 0;
  // Waits on cv, whose mutex lock holds, until pred() holds or this clock
  // reaches deadline; returns pred(). Whoever makes pred() true notifies cv
  // under that mutex. A FakeClock's Advance wakes the waiter; by default the
  // wait is in real time. A deadline taken before the wait (rather than a
  // span counted from its start) keeps time that passed in between.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         MonoTime deadline, const std::function<bool()>& pred) {
    return cv.wait_until(lock, deadline, pred);
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) {
    return WaitUntil(lock, cv, Now() + d, pred);
  }
  // The same on an annotated lock: a pred that reads fields guarded by mu is
  // a lambda marked KVN_REQUIRES(mu).
  bool WaitUntil(Mutex& mu, CondVar& cv, MonoTime deadline, const std::function<bool()>& pred)
      KVN_REQUIRES(mu) {
    return cv.WaitWith(mu,
                       [&](std::unique_lock<std::mutex>& lock, std::condition_variable& std_cv) {
                         return WaitUntil(lock, std_cv, deadline, pred);
                       });
  }
  bool WaitFor(Mutex& mu, CondVar& cv, Duration d, const std::function<bool()>& pred)
      KVN_REQUIRES(mu) {
    return WaitUntil(mu, cv, Now() + d, pred);
  }

  // The process's real clock; never null, never freed.
  static Clock* Real();
};

class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1700000000)));
  MonoTime Now() const override;
  WallTime WallNow() const override;
  void Sleep(Duration d) override;
  using Clock::WaitUntil;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                 const std::function<bool()>& pred) override;

  // Moves time forward and runs every listener (the timer services on this clock).
  void Advance(Duration d);

  // For a test that moves the time itself, so that it advances exactly while
  // the code under test waits: waits, at most timeout of real time, until
  // pred(n) holds, n being how many threads now wait in Sleep or WaitUntil for
  // a time of this clock still ahead. pred is checked again whenever n may
  // have changed and on Wake; it runs under the clock's lock, so it must not
  // call the clock. Returns whether pred held.
  bool WaitForWaiters(const std::function<bool(size_t)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool WaitForWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitForWaiters([n](size_t waiting) { return waiting >= n; }, timeout);
  }
  // Makes WaitForWaiters check its predicate again (call it after changing
  // what the predicate reads).
  void Wake();

  // For TimerService. The listener runs after every Advance, outside the
  // clock's lock; it may still run once after RemoveListener returns.
  uint64_t AddListener(std::function<void()> fn);
  void RemoveListener(uint64_t id);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  MonoTime mono_ KVN_GUARDED_BY(mu_);
  WallTime wall_ KVN_GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> listeners_ KVN_GUARDED_BY(mu_);
  uint64_t next_listener_ KVN_GUARDED_BY(mu_) = 1;
  std::multiset<MonoTime> waits_ KVN_GUARDED_BY(mu_);  // the time each waiting thread waits for
  CondVar waiters_cv_;                                 // WaitForWaiters waits here
};

class TimerService {
 public:
  using TimerId = uint64_t;

  explicit TimerService(Clock* clock = Clock::Real());
  ~TimerService();  // stops the worker; pending timers never fire
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once after d. Timers with the same deadline fire in the order made.
  TimerId AfterFunc(Duration d, std::function<void()> fn);
  // True when the timer was pending and will now not fire.
  bool Stop(TimerId id);
  // Re-arms a pending timer to fire after d instead. False when it already fired
  // or was stopped (make a new one with AfterFunc then).
  bool Reset(TimerId id, Duration d);

  Clock* clock() const { return clock_; }
  size_t pending() const;

 private:
  struct Entry {
    MonoTime deadline;
    uint64_t seq;
    bool operator<(const Entry& o) const {
      return deadline != o.deadline ? deadline < o.deadline : seq < o.seq;
    }
  };
  void run() KVN_EXCLUDES(mu_);
  void fireDue() KVN_EXCLUDES(mu_);

  Clock* clock_;
  FakeClock* fake_;  // clock_ when it is a FakeClock
  mutable Mutex mu_;
  CondVar cv_;
  struct Timer {
    Entry at;
    std::function<void()> fn;
  };
  std::map<Entry, TimerId> queue_ KVN_GUARDED_BY(mu_);   // pending timers by deadline
  std::map<TimerId, Timer> timers_ KVN_GUARDED_BY(mu_);  // pending timers by id
  uint64_t next_ KVN_GUARDED_BY(mu_) = 1;
  bool stopping_ KVN_GUARDED_BY(mu_) = false;
  uint64_t listener_ = 0;
  std::thread worker_;
};

}  // namespace korvane
