// Copyright korvane authors.
#include "client/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/mutex.h"
#include "base/text.h"

namespace korvane::ratelimiter {

void SimpleMovingAverage::Add(double value) {
  values_[index_] = value;
  index_ = (index_ + 1) % kSize;
}

double SimpleMovingAverage::Value() const {
  double sum = 0;
  for (double v : values_) sum += v;
  return sum / static_cast<double>(kSize);
}

namespace {

constexpr int64_t kDefaultConcurrent = 8;
constexpr double kMinRate = 10;
constexpr auto kTick = std::chrono::milliseconds(50);

// State shared with the tick callback, which may outlive the limiter object by
// one tick while Close waits for it.
struct State {
  mutable SharedMutex rw;
  int64_t count KVN_GUARDED_BY(rw) = 0;
  int64_t actions KVN_GUARDED_BY(rw) = 0;
  double rate KVN_GUARDED_BY(rw) = 0;
  SimpleMovingAverage sma KVN_GUARDED_BY(rw);
  double max_rate KVN_GUARDED_BY(rw) = kMinRate;
  int64_t limit KVN_GUARDED_BY(rw) = -1;
  int64_t remaining KVN_GUARDED_BY(rw) = -1;
  int64_t reset KVN_GUARDED_BY(rw) = -1;
  int64_t concurrent KVN_GUARDED_BY(rw) = kDefaultConcurrent;

  Mutex tick_mu;  // held while a tick runs and while Close stops it
  bool closed KVN_GUARDED_BY(tick_mu) = false;
  TimerService::TimerId timer KVN_GUARDED_BY(tick_mu) = 0;
};

class rateLimiter final : public RateLimiter {
 public:
  rateLimiter(Clock* clock, TimerService* timers)
      : clock_(clock),
        own_(timers == nullptr ? std::make_unique<TimerService>(clock) : nullptr),
        timers_(timers == nullptr ? own_.get() : timers),
        st_(std::make_shared<State>()) {
    MutexLock lock(st_->tick_mu);
    arm(st_, timers_);
  }
  ~rateLimiter() override { Close(); }

  bool Allow() const override {
    ReaderLock lock(st_->rw);
    int64_t limit = st_->limit, remaining = st_->remaining, concurrent = st_->concurrent;
    if (st_->reset != -1 && st_->reset < now()) {
      // The announced window is over: decide as Update would have recorded it.
      limit = remaining = -1;
      concurrent = kDefaultConcurrent;
    }
    if (st_->actions > concurrent) return false;
    if (limit == -1 || remaining == -1) return true;
    if (st_->rate > st_->max_rate) return false;
    return remaining != 0;
  }

  void Close() override {
    MutexLock lock(st_->tick_mu);
    if (st_->closed) return;
    st_->closed = true;
    timers_->Stop(st_->timer);
  }

  int64_t Concurrent() const override { return read(&State::concurrent); }
  int64_t Limit() const override { return read(&State::limit); }
  int64_t Remaining() const override { return read(&State::remaining); }
  int64_t Reset() const override { return read(&State::reset); }
  int64_t Actions() const override { return read(&State::actions); }
  double Rate() const override {
    ReaderLock lock(st_->rw);
    return st_->rate;
  }

  void Increment() override {
    WriterLock lock(st_->rw);
    ++st_->count;
  }
  void Start() override {
    WriterLock lock(st_->rw);
    ++st_->actions;
  }
  Status End() override {
    WriterLock lock(st_->rw);
    if (st_->actions > 0) {
      --st_->actions;
      return Status::OK();
    }
    st_->actions = 0;
    return Status(StatusCode::kOutOfRange, "The number of actions cannot be inferior than 0");
  }

  void Update(int64_t limit, int64_t remaining, int64_t concurrent, int64_t reset) override {
    const int64_t t = now();
    // A reset far ahead (with nothing remaining, or a negative concurrency)
    // would refuse every request until a restart: it is bounded like Retry-After.
    if (int64_t latest; !__builtin_add_overflow(t, kMaxResetAhead.count(), &latest)) {
      reset = std::min(reset, latest);
    }
    WriterLock lock(st_->rw);
    st_->limit = limit;
    st_->remaining = remaining;
    st_->concurrent = concurrent;
    st_->reset = reset;
    // reset - now, without overflow for extreme header values.
    int64_t d;
    if (__builtin_sub_overflow(reset, t, &d))
      d = reset < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (d < 0) {
      st_->limit = st_->remaining = st_->reset = -1;
      st_->concurrent = kDefaultConcurrent;
      st_->max_rate = kMinRate;
    }
    const double q = static_cast<double>(remaining) / static_cast<double>(d);
    // A NaN quotient (0/0) never compares as exceeded; keep it as the original does.
    st_->max_rate = std::isnan(q) ? q : std::max(q, kMinRate);
  }

  void UpdateFromResponse(const HeaderLookup& header) override {
    auto get = [&](std::string_view name, int64_t fallback) {
      const std::string* v = header(name);
      if (v == nullptr) return fallback;
      auto n = text::ParseInt(*v, 10, 64);
      return n.ok() ? *n : fallback;
    };
    Update(get("X-Rate-Limit-Limit", -1), get("X-Rate-Limit-Remaining", -1),
           get("X-Rate-Limit-Concurrent", kDefaultConcurrent), get("X-Rate-Limit-Reset", -1));
  }

 private:
  int64_t read(int64_t State::*field) const {
    ReaderLock lock(st_->rw);
    return (*st_).*field;
  }

  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch())
        .count();
  }

  static void arm(const std::shared_ptr<State>& st, TimerService* timers)
      KVN_REQUIRES(st->tick_mu) {
    std::weak_ptr<State> weak = st;
    st->timer = timers->AfterFunc(kTick, [weak, timers] {
      auto s = weak.lock();
      if (!s) return;
      MutexLock tick(s->tick_mu);
      if (s->closed) return;
      {
        WriterLock lock(s->rw);
        s->sma.Add(static_cast<double>(s->count) * 20);
        s->rate = s->sma.Value();
        s->count = 0;
      }
      arm(s, timers);
    });
  }

  Clock* clock_;
  std::unique_ptr<TimerService> own_;  // when no service was given; outlives Close
  TimerService* timers_;
  std::shared_ptr<State> st_;
};

}  // namespace

std::shared_ptr<RateLimiter> NewRateLimiter(Clock* clock, TimerService* timers) {
  return std::make_shared<rateLimiter>(clock, timers);
}

}  // namespace korvane::ratelimiter
