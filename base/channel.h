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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"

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
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_receivers_ <= queue_.size() : queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    tickets_.push_back(++pushed_);
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and
  // empty, or once stop is requested while it is empty.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return closed_ || stop.stop_requested() || !queue_.empty(); });
    --waiting_receivers_;
    return popLocked();
  }

  // Like Receive, but gives up at the deadline (nullopt; see closed()).
  template <typename Clock, typename Dur>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline,
                                std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait_until(lock, deadline,
                          [&] { return closed_ || stop.stop_requested() || !queue_.empty(); });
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
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    clock->WaitFor(lock, not_empty_, timeout, [&] { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    return popLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wakeAll();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  size_t room() const { return capacity_ == 0 ? 1 : capacity_; }

  bool send(T value, std::optional<std::chrono::steady_clock::time_point> deadline,
            std::stop_token stop) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    std::unique_lock lock(mu_);
    const auto wait = [&](std::condition_variable& cv, const auto& pred) {
      if (deadline) return cv.wait_until(lock, *deadline, pred);
      cv.wait(lock, pred);
      return true;
    };
    if (!wait(not_full_,
              [&] { return closed_ || stop.stop_requested() || queue_.size() < room(); }) ||
        closed_ || stop.stop_requested()) {
      return false;
    }
    queue_.push_back(std::move(value));
    const uint64_t ticket = ++pushed_;
    tickets_.push_back(ticket);
    not_empty_.notify_one();
    if (capacity_ == 0) {
      auto offered = [&] { return std::find(tickets_.begin(), tickets_.end(), ticket); };
      (void)wait(taken_,
                 [&] { return closed_ || stop.stop_requested() || offered() == tickets_.end(); });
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

  void wakeAll() {
    // Taking the lock orders the wake-up after a waiter's check.
    { std::lock_guard lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    tickets_.pop_front();
    not_full_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_;  // unbuffered senders wait here for their value to be taken
  std::deque<T> queue_;            // guarded by mu_
  std::deque<uint64_t> tickets_;   // guarded by mu_; the send number of each queued value
  bool closed_ = false;            // guarded by mu_
  uint64_t pushed_ = 0;            // guarded by mu_
  size_t waiting_receivers_ = 0;   // guarded by mu_
};

// WaitGroup: waits for a counted set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // False when stop came first.
  bool Wait(std::stop_token stop) {
    std::stop_callback wake(stop, [this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0 || stop.stop_requested(); });
    return count_ <= 0;
  }
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return count_ <= 0; });
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace korvane
