// Copyright korvane authors.
//
// The locks of every package, annotated so that clang checks their rules
// (base/thread_annotations.h). Mutex is a plain exclusive lock, taken for a
// scope by MutexLock; SharedMutex is a reader-writer lock, taken by WriterLock
// or ReaderLock. CondVar waits with a Mutex held (the caller's MutexLock stays
// valid across the wait); a predicate that reads guarded fields is a lambda
// marked KVN_REQUIRES of that mutex. TimedMutex is a lock that a holder may wait
// for with a time-out and that any thread may release. None is re-entrant; all
// are thread-safe and neither copied nor moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace korvane {

class CondVar;

class KVN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KVN_ACQUIRE() { mu_.lock(); }
  void Unlock() KVN_RELEASE() { mu_.unlock(); }
  bool TryLock() KVN_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see so
  // (a callback run under it); checks nothing at run time.
  void AssertHeld() const KVN_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock leave and retake it within the
// scope (a callback run without the lock); the end releases it only when held.
class KVN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KVN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KVN_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KVN_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() KVN_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class KVN_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() KVN_ACQUIRE() { mu_.lock(); }
  void Unlock() KVN_RELEASE() { mu_.unlock(); }
  void LockShared() KVN_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() KVN_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const KVN_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const KVN_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class KVN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KVN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() KVN_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope: fields guarded by it may be read.
class KVN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KVN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() KVN_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Every wait releases mu while it blocks and holds it again when it returns;
// wake-ups may be spurious, so a wait without a predicate sits in a loop that
// checks its condition. Whoever makes a condition true notifies after changing
// it under mu (notifying after the unlock is fine).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) KVN_REQUIRES(mu) {
    Adopted a(mu);
    cv_.wait(a.lock);
  }
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) KVN_REQUIRES(mu) {
    Adopted a(mu);
    cv_.wait(a.lock, std::move(pred));
  }
  // Waits until notified or the deadline passes.
  template <typename Clock, typename Dur>
  void WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) KVN_REQUIRES(mu) {
    Adopted a(mu);
    cv_.wait_until(a.lock, deadline);
  }
  // Waits until pred() holds (true) or the deadline passes (pred() then).
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline, Pred pred)
      KVN_REQUIRES(mu) {
    Adopted a(mu);
    return cv_.wait_until(a.lock, deadline, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> span, Pred pred) KVN_REQUIRES(mu) {
    Adopted a(mu);
    return cv_.wait_for(a.lock, span, std::move(pred));
  }

  // Runs wait(lock, cv) on the standard types beneath, lock holding mu: for
  // the waits of a Clock (Clock::WaitUntil), which work on those.
  template <typename F>
  auto WaitWith(Mutex& mu, F wait) KVN_REQUIRES(mu) {
    Adopted a(mu);
    return wait(a.lock, cv_);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The caller's hold on mu, lent to the standard wait and given back at the
  // end, so that the caller's MutexLock still releases it exactly once.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

// A lock that a holder may wait for with a time-out, and that any thread may
// release (a lock handed from one connection's thread to another's).
class KVN_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void Lock() KVN_ACQUIRE() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool TryLock() KVN_TRY_ACQUIRE(true) {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Waits at most span (real time) for the lock; false when it stayed held.
  bool TryLockFor(std::chrono::nanoseconds span) KVN_TRY_ACQUIRE(true) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, span, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() KVN_RELEASE() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  // The standard types beneath: the flag is the lock; mu_ only orders its
  // changes (and lets thread checkers see each hand-over).
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace korvane
