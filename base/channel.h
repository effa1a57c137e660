// Copyright korvane authors.
//
// Channel<T>: a bounded, closable queue between tasks. Send blocks while the
// channel is full; TrySend never blocks. After Close, sends fail, receivers drain
// what is queued (a buffered channel's values) and then get nothing; Close
// wakes every waiter. A capacity of 0
// makes a rendezvous channel: Send returns once a receiver has taken the value.
// Send, Receive and WaitGroup::Wait also take a stop token, so that a task
// that waits on them ends when its owner asks (they then give up as on Close).
// All operations are thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/mutex.h"

namespace korvane {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room (or, unbuffered, until a receiver took the value).
  // Returns false when the channel is or becomes closed, or stop is requested
  // first; the value is then dropped.
  bool Send(T value, std::stop_token stop = {}) {
    return send(std::move(value), std::nullopt, stop);
  }
  // Like Send, but gives up at the deadline too.
  template <typename Dur>
  bool SendUntil(T value, std::chrono::time_point<std::chrono::steady_clock, Dur> deadline,
                 std::stop_token stop = {}) {
    return send(std::move(value),
                std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline), stop);
  }

  // Never blocks: false when the channel is full or closed. An unbuffered
  // channel accepts the value only when a receiver is waiting.
  bool TrySend(T value) {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_receivers_ <= queue_.size() : queue_.size() >= capacity_)
      return false;
    queue_.push_back(std::move(value));
    tickets_.push_back(++pushed_);
    not_empty_.NotifyOne();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and
  // empty, or once stop is requested while it is empty.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    MutexLock lock(mu_);
    ++waiting_receivers_;
    not_empty_.Wait(mu_, [&]() KVN_REQUIRES(mu_) {
      return closed_ || stop.stop_requested() || !queue_.empty();
    });
    --waiting_receivers_;
    return popLocked();
  }

  // Like Receive, but gives up at the deadline (nullopt; see closed()).
  template <typename Clock, typename Dur>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline,
                                std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    MutexLock lock(mu_);
    ++waiting_receivers_;
    not_empty_.WaitUntil(mu_, deadline, [&]() KVN_REQUIRES(mu_) {
      return closed_ || stop.stop_requested() || !queue_.empty();
    });
    --waiting_receivers_;
    return popLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return ReceiveUntil(std::chrono::steady_clock::now() + timeout);
  }

  // Like ReceiveFor, with the timeout on clock's time (on a FakeClock, Advance
  // ends the wait).
  std::optional<T> ReceiveFor(Duration timeout, Clock* clock) {
    MutexLock lock(mu_);
    ++waiting_receivers_;
    clock->WaitFor(mu_, not_empty_, timeout,
                   [&]() KVN_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    return popLocked();
  }

  std::optional<T> TryReceive() {
    MutexLock lock(mu_);
    return popLocked();
  }

  // Idempotent.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    wakeAll();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock lock(mu_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  size_t room() const { return capacity_ == 0 ? 1 : capacity_; }

  bool send(T value, std::optional<std::chrono::steady_clock::time_point> deadline,
            std::stop_token stop) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    MutexLock lock(mu_);
    const auto wait = [&](CondVar& cv, const auto& pred) KVN_REQUIRES(mu_) {
      if (deadline) return cv.WaitUntil(mu_, *deadline, pred);
      cv.Wait(mu_, pred);
      return true;
    };
    if (!wait(not_full_,
              [&]() KVN_REQUIRES(mu_) {
                return closed_ || stop.stop_requested() || queue_.size() < room();
              }) ||
        closed_ || stop.stop_requested()) {
      return false;
    }
    queue_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    tickets_.push_back(ticket);
    not_empty_.NotifyOne();
    if (capacity_ == 0) {
      auto offered = [&]() KVN_REQUIRES(mu_) {
        return std::find(tickets_.begin(), tickets_.end(), ticket);
      };
      (void)wait(taken_, [&]() KVN_REQUIRES(mu_) {
        return closed_ || stop.stop_requested() || offered() == tickets_.end();
      });
      const auto at = offered();
      if (at == tickets_.end()) return true;
      // Given up before a receiver took it: the value is withdrawn, so that no
      // receiver draining the channel gets a value its sender reported lost.
      queue_.erase(queue_.begin() + (at - tickets_.begin()));
      tickets_.erase(at);
      return false;
    }
    return true;
  }

  void wakeAll() KVN_EXCLUDES(mu_) {
    // Taking the lock orders the wake-up after a waiter's check.
    { MutexLock lock(mu_); }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    taken_.NotifyAll();
  }

  std::optional<T> popLocked() KVN_REQUIRES(mu_) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    tickets_.pop_front();
    not_full_.NotifyOne();
    if (capacity_ == 0) taken_.NotifyAll();
    return v;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  CondVar taken_;  // unbuffered senders wait here for their value to be taken
  std::deque<T> queue_ KVN_GUARDED_BY(mu_);
  std::deque<uint64_t> tickets_ KVN_GUARDED_BY(mu_);  // the send number of each queued value
  bool closed_ KVN_GUARDED_BY(mu_) = false;
  uint64_t pushed_ KVN_GUARDED_BY(mu_) = 0;
  size_t waiting_receivers_ KVN_GUARDED_BY(mu_) = 0;
};

// WaitGroup: waits for a counted set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.NotifyAll();
  }
  void Done() { Add(-1); }
  void Wait() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KVN_REQUIRES(mu_) { return count_ <= 0; });
  }
  // False when stop came first.
  bool Wait(std::stop_token stop) {
    std::stop_callback wake(stop, [this] {
      { MutexLock lock(mu_); }
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() KVN_REQUIRES(mu_) { return count_ <= 0 || stop.stop_requested(); });
    return count_ <= 0;
  }
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) {
    MutexLock lock(mu_);
    return cv_.WaitUntil(mu_, deadline, [&]() KVN_REQUIRES(mu_) { return count_ <= 0; });
  }
  // False when the deadline or stop came first.
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline, std::stop_token stop) {
    std::stop_callback wake(stop, [this] {
      { MutexLock lock(mu_); }
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    (void)cv_.WaitUntil(mu_, deadline,
                        [&]() KVN_REQUIRES(mu_) { return count_ <= 0 || stop.stop_requested(); });
    return count_ <= 0;
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&]() KVN_REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ KVN_GUARDED_BY(mu_) = 0;
};

}  // namespace korvane
