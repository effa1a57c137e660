// Copyright korvane authors.
//
// RateLimiter: decides before each request to the service whether it may be
// sent, from the limits that the service announced in the X-Rate-Limit-*
// headers of its last answer (a refusal ends by itself once the announced reset
// time passes). It also keeps a request rate averaged over one second, fed by a
// 50 ms tick on a TimerService (the caller's, or one of its own). One reader-writer lock
// guards every figure; all operations are thread-safe. Close stops the tick and
// waits for one that is running.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace korvane::ratelimiter {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

class SimpleMovingAverage final : public MovingAverage {
 public:
  static constexpr int64_t kSize = 20;
  void Add(double value) override;
  double Value() const override;

 private:
  std::array<double, kSize> values_{};
  int64_t index_ = 0;
};

// The latest reset time the limiter keeps, from now: a later X-Rate-Limit-Reset
// is taken as this far ahead, so that no answer can refuse requests for longer
// (the same bound as a trace upload's Retry-After).
inline constexpr std::chrono::seconds kMaxResetAhead = std::chrono::hours(24);

// Finds a response header by name, without regard to letter case; null when absent.
using HeaderLookup = std::function<const std::string*(std::string_view name)>;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual bool Allow() const = 0;
  virtual void Close() = 0;
  virtual int64_t Concurrent() const = 0;
  // Ends an action Start began; an End without its Start is refused (the count
  // stays at 0).
  virtual Status End() = 0;
  virtual void Increment() = 0;
  virtual int64_t Limit() const = 0;
  virtual double Rate() const = 0;
  virtual int64_t Remaining() const = 0;
  virtual int64_t Reset() const = 0;
  virtual void Start() = 0;
  // reset: Unix seconds, kept no later than kMaxResetAhead from now.
  virtual void Update(int64_t limit, int64_t remaining, int64_t concurrent, int64_t reset) = 0;
  // Reads the four X-Rate-Limit-* headers of an answer; never fails.
  virtual void UpdateFromResponse(const HeaderLookup& header) = 0;
  virtual int64_t Actions() const = 0;
};

// The clock gives "now" (Unix seconds) and drives the tick; without timers the
// limiter runs its own service on that clock, stopped with the limiter.
std::shared_ptr<RateLimiter> NewRateLimiter(Clock* clock = Clock::Real(),
                                            TimerService* timers = nullptr);

}  // namespace korvane::ratelimiter
