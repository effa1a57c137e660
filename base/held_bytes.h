// Copyright korvane authors.
//
// HeldBytes: a bound on bytes that peers make a process keep and that no
// work of its own frees, only the end of what holds them. Nothing waits for
// room: a taker that finds none is refused. Charges hold their share and give
// it back as they shrink or go. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace korvane {

class HeldBytes {
 public:
  explicit HeldBytes(size_t limit) : limit_(limit) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  size_t limit() const { return limit_; }
  // Held now, and at most so far (tests, logs).
  size_t Held() const { return held_.load(); }
  size_t HighWater() const { return high_.load(); }

  // Bytes taken and given back as it shrinks or goes. Without a budget it
  // counts nothing and is never refused.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(HeldBytes* from) : from_(from) {}
    ~Charge() { (void)Resize(0); }
    Charge(Charge&& other) noexcept
        : from_(std::exchange(other.from_, nullptr)), n_(std::exchange(other.n_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        (void)Resize(0);
        from_ = std::exchange(other.from_, nullptr);
        n_ = std::exchange(other.n_, 0);
      }
      return *this;
    }

    // To n bytes: false, and nothing changed, when growing would pass the limit.
    [[nodiscard]] bool Resize(size_t n) {
      if (from_ != nullptr) {
        if (n > n_ && !from_->take(n - n_)) return false;
        if (n < n_) from_->give(n_ - n);
      }
      n_ = n;
      return true;
    }
    size_t size() const { return n_; }

   private:
    HeldBytes* from_ = nullptr;
    size_t n_ = 0;
  };

 private:
  bool take(size_t n) {
    size_t was = held_.load();
    do {
      if (n > limit_ || was > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(was, was + n));
    size_t high = high_.load();
    while (was + n > high && !high_.compare_exchange_weak(high, was + n)) {
    }
    return true;
  }
  void give(size_t n) { held_.fetch_sub(n); }

  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> high_{0};
};

}  // namespace korvane
