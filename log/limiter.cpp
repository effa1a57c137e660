// Copyright korvane authors.
#include "log/limiter.h"

#include <vector>

namespace korvane::log {
namespace {

// 51022 as "51,022".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n);
  const size_t first = digits[0] == '-' ? 1 : 0;
  for (size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string WithHeldCount(std::string line, int64_t others) {
  if (others <= 0) return line;
  // Before the line's end, so that it stays one line.
  size_t end = line.size();
  while (end > 0 && line[end - 1] == '\n') --end;
  line.insert(end, " (and " + grouped(others) + " more in the last second)");
  return line;
}

LineLimiter::LineLimiter(std::shared_ptr<Logger> logger, TimerService* timers, Duration window)
    : logger_(std::move(logger)),
      timers_(timers),
      clock_(timers != nullptr ? timers->clock() : nullptr),
      window_(window) {}

LineLimiter::~LineLimiter() {
  gate_.Close();
  Flush();
}

bool LineLimiter::hold(slot& s) {
  const MonoTime now = clock_->Now();
  // Lines held wait for their timer, even one a little late: a line written
  // past it would leave their count untold.
  if (s.held == 0 && (!s.written || now >= *s.written + window_)) {
    s.written = now;
    return false;
  }
  if (s.held++ == 0) {
    timers_->AfterFunc(*s.written + window_ - now,
                       gate_.Wrap([this, p = &s] { release(p, false); }));
  }
  return true;
}

void LineLimiter::release(slot* s, bool now) {
  std::string line;
  int64_t held;
  {
    MutexLock lock(mu_);
    const MonoTime t = clock_->Now();
    // Told already, or the timer of a second that a flush ended early: the
    // lines held since have a timer of their own.
    if (s->held == 0 || (!now && s->written && t < *s->written + window_)) return;
    line = s->text();
    held = std::exchange(s->held, 0);
    s->written = t;
  }
  logger_->AddRecord(s->level, WithHeldCount(std::move(line), held - 1));
}

void LineLimiter::Flush() {
  if (timers_ == nullptr) return;
  std::vector<slot*> all;
  {
    MutexLock lock(mu_);
    for (auto& [kind, s] : slots_) {
      if (s->held > 0) all.push_back(s.get());
    }
  }
  for (slot* s : all) release(s, true);
}

}  // namespace korvane::log
