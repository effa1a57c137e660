// Copyright korvane authors.
//
// LineLimiter: for the lines a peer can provoke as often as it likes (one per
// connection, per message, per trace, per credentials string), at most one
// line a second of each kind. A kind (LineKind) is one fixed text, whatever
// the values of each event. The first line of a kind is written at once, as
// it is. The lines of that kind that come within the second after it are held
// and counted; once the second is over, one line tells them all: the text of
// the last, then " (and N more in the last second)", N being the others (a
// single one held is written as it is). That line opens the next second. So
// every event is accounted for, and a count covers the second just ended: a
// timer of the limiter's TimerService writes it on time (FakeClock::Advance in
// tests). Flush, and the limiter's end, write what is held at once.
//
// Cost of an event: the logger's level test (below the level, nothing more);
// then one short lock, and for a line held a copy of its values into its
// kind's slot (the last one's are kept): a line that is not written is never
// formatted. A text value held is cut (text::CutValue) at the line bound of
// its kind's level (LineBound): the line it would make is cut there anyway, so
// a held line never keeps a peer's long value. A limiter without a timer service writes every line
// as it comes.
//
// Thread-safe. Log needs its timer service alive, Flush and the end only the
// service's clock.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/callback_gate.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "log/logger.h"

namespace korvane::log {

// One kind of line: its level and its text, made from values of types A.
// Defined once (a constant beside the lines that use it): the limiter tells
// kinds apart by their address.
template <typename... A>
struct LineKind {
  Severity level;
  fmt::format_string<A...> format;
};

inline constexpr Duration kLineWindow = std::chrono::seconds(1);

// The text of kind's line for these values (for a site that needs it besides the line).
template <typename... A, typename... B>
std::string Text(const LineKind<A...>& kind, const B&... values) {
  return fmt::vformat(fmt::string_view(kind.format), fmt::make_format_args(values...));
}

class LineLimiter {
 public:
  // timers: null, every line is written as it comes.
  explicit LineLimiter(std::shared_ptr<Logger> logger, TimerService* timers = nullptr,
                       Duration window = kLineWindow);
  ~LineLimiter();  // writes what is held
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // One event of kind: values, one for each of its types.
  template <typename... A, typename... B>
  void Log(const LineKind<A...>& kind, B&&... values) {
    static_assert(sizeof...(A) == sizeof...(B), "one value for each of the kind's");
    if (!logger_->Accepts(kind.level)) return;
    if (timers_ != nullptr) {
      MutexLock lock(mu_);
      auto& s = slotOf(kind);
      if (hold(s)) {
        [[maybe_unused]] const size_t bound = LineBound(kind.level);
        s.last = std::tuple<A...>(heldValue<A>(std::forward<B>(values), bound)...);
        return;
      }
    }
    logger_->AddRecord(kind.level, Text(kind, values...));
  }

  // Writes every count held now (the program's end).
  void Flush();

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  template <typename T, typename V>
  static T heldValue(V&& v, size_t bound) {
    if constexpr (std::is_same_v<T, std::string>) {
      const std::string_view sv(v);
      if (sv.size() > bound) return text::CutValue(sv, bound);
    }
    return T(std::forward<V>(v));
  }

  // A kind's state, under the limiter's lock.
  struct slot {
    slot(Severity l, fmt::string_view f) : level(l), format(f) {}
    virtual ~slot() = default;
    virtual std::string text() const = 0;  // the last held line's
    const Severity level;
    const fmt::string_view format;
    std::optional<MonoTime> written;  // its last line
    int64_t held = 0;                 // lines since, not written
  };
  template <typename... A>
  struct typedSlot final : slot {
    using slot::slot;
    std::string text() const override {
      return std::apply(
          [this](const auto&... v) { return fmt::vformat(format, fmt::make_format_args(v...)); },
          last);
    }
    std::tuple<A...> last;
  };

  template <typename... A>
  typedSlot<A...>& slotOf(const LineKind<A...>& kind) KVN_REQUIRES(mu_) {
    auto& s = slots_[&kind];
    if (!s) s = std::make_unique<typedSlot<A...>>(kind.level, fmt::string_view(kind.format));
    return static_cast<typedSlot<A...>&>(*s);
  }
  // Whether the line is held (within the second of its kind's last one);
  // the first held arms the timer that tells them.
  bool hold(slot& s) KVN_REQUIRES(mu_);
  // Writes what s holds, once its second is over (or at once).
  void release(slot* s, bool now) KVN_EXCLUDES(mu_);

  const std::shared_ptr<Logger> logger_;
  TimerService* const timers_;
  Clock* const clock_;
  const Duration window_;
  Mutex mu_;
  std::unordered_map<const void*, std::unique_ptr<slot>> slots_ KVN_GUARDED_BY(mu_);
  CallbackGate gate_;  // the timers' callbacks end before the slots
};

// kind's line through lines, or, for a unit given none, straight to logger.
template <typename... A, typename... B>
void Limited(LineLimiter* lines, Logger* logger, const LineKind<A...>& kind, B&&... values) {
  if (lines != nullptr) return lines->Log(kind, std::forward<B>(values)...);
  if (logger->Accepts(kind.level)) logger->AddRecord(kind.level, Text(kind, values...));
}

// The text of a line that tells `others` lines held besides it.
std::string WithHeldCount(std::string line, int64_t others);

}  // namespace korvane::log
