// Copyright korvane authors.
#include "log/limiter.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testing/testing.h"

namespace korvane::log {
namespace {

using namespace std::chrono_literals;

constexpr LineKind<std::string, std::string> kRefused{Severity::kError,
                                                      "Cannot add APM trace to bucket '{}': {}\n"};
constexpr LineKind<int> kClosed{Severity::kWarning, "Connection {} closed"};
constexpr LineKind<> kFixed{Severity::kError, "Evicting expired traces."};

// The lines written, without their level.
std::vector<std::string> lines(const testing::CapturedLog& log) {
  std::string all = log.text();
  if (all.empty()) return {};
  all.pop_back();
  return text::Split(all, "\n");
}

struct Limited {
  FakeClock clock;
  TimerService timers{&clock};
  testing::CapturedLog log{"%message%\n"};
  std::optional<LineLimiter> lines{std::in_place, log.logger(), &timers};
};

TEST(LineLimiter, OneLineAKindASecondThenTheCountOfTheOthers) {
  Limited l;
  for (int i = 0; i < 5; ++i) l.lines->Log(kRefused, "id:tok" + std::to_string(i), "banned");
  EXPECT_EQ(lines(l.log),
            (std::vector<std::string>{"Cannot add APM trace to bucket 'id:tok0': banned"}));
  l.clock.Advance(999ms);
  EXPECT_EQ(lines(l.log).size(), 1u) << "the second is not over";
  l.clock.Advance(1ms);
  EXPECT_EQ(lines(l.log).back(),
            "Cannot add APM trace to bucket 'id:tok4': banned (and 3 more in the last second)");

  // That line opened a second of its own: what comes within it waits for its end.
  l.log.Clear();
  l.clock.Advance(500ms);
  l.lines->Log(kRefused, "a:b", "x");
  l.lines->Log(kRefused, "c:d", "y");
  EXPECT_EQ(l.log.text(), "");
  l.clock.Advance(500ms);
  EXPECT_EQ(l.log.text(),
            "Cannot add APM trace to bucket 'c:d': y (and 1 more in the last second)\n");

  // A lone line held is written as it is; after a quiet second the next goes at once.
  l.log.Clear();
  l.clock.Advance(100ms);
  l.lines->Log(kRefused, "e:f", "z");
  l.clock.Advance(900ms);
  EXPECT_EQ(l.log.text(), "Cannot add APM trace to bucket 'e:f': z\n");
  l.clock.Advance(2s);
  l.lines->Log(kRefused, "g:h", "w");
  EXPECT_EQ(lines(l.log).back(), "Cannot add APM trace to bucket 'g:h': w");
  l.clock.Advance(1s);
  EXPECT_EQ(lines(l.log).size(), 2u) << "nothing was held";
}

TEST(LineLimiter, KindsAreApartAndFlushWritesWhatIsHeld) {
  Limited l;
  for (int i = 0; i < 3; ++i) {
    l.lines->Log(kClosed, i);
    l.lines->Log(kFixed);
  }
  EXPECT_EQ(lines(l.log),
            (std::vector<std::string>{"Connection 0 closed", "Evicting expired traces."}));
  l.clock.Advance(300ms);
  l.lines->Flush();
  const std::vector<std::string> all = lines(l.log);
  ASSERT_EQ(all.size(), 4u);
  const std::set<std::string> flushed(all.begin() + 2, all.end());
  EXPECT_EQ(flushed,
            (std::set<std::string>{"Connection 2 closed (and 1 more in the last second)",
                                   "Evicting expired traces. (and 1 more in the last second)"}));
  // The flush opened a second: the timer of the one it ended writes nothing.
  l.lines->Log(kClosed, 7);
  l.clock.Advance(700ms);
  EXPECT_EQ(lines(l.log).size(), 4u);
  l.clock.Advance(300ms);
  EXPECT_EQ(lines(l.log).back(), "Connection 7 closed");

  // What is held when the limiter goes is written then.
  l.lines->Log(kFixed);
  l.lines->Log(kFixed);
  const size_t before = lines(l.log).size();
  l.lines.reset();
  EXPECT_EQ(lines(l.log).size(), before + 1);
  EXPECT_EQ(lines(l.log).back(), "Evicting expired traces.");
}

// A line held for its second keeps a text value cut at its level's line bound,
// not the peer's megabyte: the line told then says the value's length, and is
// cut at the sink from a line of about the bound, not from one of 1 MB.
TEST(LineLimiter, AHeldLineKeepsNoLongValue) {
  Limited l;
  const std::string mb(1000000, 'i');
  l.lines->Log(kRefused, mb, "first");
  l.lines->Log(kRefused, mb, "held");
  l.clock.Advance(1s);
  const std::vector<std::string> all = lines(l.log);
  ASSERT_EQ(all.size(), 2u);
  // Written at once: cut at the sink only, from the whole line.
  EXPECT_TRUE(all[0].ends_with("\u2026(1000041 bytes)")) << all[0].substr(1000);
  EXPECT_EQ(all[0].size() + 1, kLineBound);
  // Held: its value was cut at 1024 bytes and "…(1000000 bytes)", the line of
  // 1082 bytes then at the sink.
  EXPECT_TRUE(all[1].starts_with("Cannot add APM trace to bucket 'iii")) << all[1].substr(0, 40);
  EXPECT_TRUE(all[1].ends_with("\u2026(1082 bytes)")) << all[1].substr(1000);
  EXPECT_EQ(all[1].size() + 1, kLineBound);
}

// A timer that fires late (its thread busy) still tells the lines held, and
// those that come meanwhile join them rather than go at once.
TEST(LineLimiter, ALateTimerTellsTheLinesThatCameMeanwhile) {
  Limited l;
  l.lines->Log(kFixed);
  l.lines->Log(kFixed);  // its timer first
  l.lines->Log(kClosed, 1);
  l.lines->Log(kClosed, 2);
  // The first timer's line holds the timers' thread: kClosed's fires late.
  testing::LogGate gate(*l.log.logger(), "Evicting expired traces.");
  std::thread timers([&l] { l.clock.Advance(1s); });
  ASSERT_TRUE(gate.WaitHeld());
  l.lines->Log(kClosed, 3);  // past its second, before its timer
  gate.Open();
  timers.join();
  EXPECT_EQ(lines(l.log),
            (std::vector<std::string>{"Evicting expired traces.", "Connection 1 closed",
                                      "Evicting expired traces.",
                                      "Connection 3 closed (and 1 more in the last second)"}));
}

TEST(LineLimiter, BigCountsAreGrouped) {
  EXPECT_EQ(WithHeldCount("x\n", 51022), "x (and 51,022 more in the last second)\n");
  EXPECT_EQ(WithHeldCount("x", 1234567), "x (and 1,234,567 more in the last second)");
  EXPECT_EQ(WithHeldCount("x\n", 999), "x (and 999 more in the last second)\n");
  EXPECT_EQ(WithHeldCount("x\n", 0), "x\n");
}

// A value that counts how often it is formatted.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace korvane::log

template <>
struct fmt::formatter<korvane::log::Counted> : fmt::formatter<int> {
  auto format(const korvane::log::Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace korvane::log {
namespace {

constexpr LineKind<Counted> kCounted{Severity::kInfo, "line {}"};

TEST(LineLimiter, LinesNotWrittenAreNeverFormatted) {
  int formatted = 0;
  {
    FakeClock clock;
    TimerService timers(&clock);
    testing::CapturedLog log("%message%\n", Severity::kWarning);
    LineLimiter lines(log.logger(), &timers);
    for (int i = 0; i < 100; ++i) lines.Log(kCounted, Counted{&formatted});
    EXPECT_EQ(formatted, 0) << "below the logger's level";
    log.logger()->Handlers().front()->SetSeverity(Severity::kInfo);
    for (int i = 0; i < 100; ++i) lines.Log(kCounted, Counted{&formatted});
    EXPECT_EQ(formatted, 1) << "the first only; the others are held";
    clock.Advance(1s);
    EXPECT_EQ(formatted, 2) << "and the last of them once its second is over";
    EXPECT_EQ(log.text(), "line 1\nline 2 (and 98 more in the last second)\n");
  }
  // Without a timer service every line is written.
  testing::CapturedLog log("%message%\n");
  LineLimiter every(log.logger());
  for (int i = 0; i < 3; ++i) every.Log(kClosed, i);
  EXPECT_EQ(log.text(), "Connection 0 closed\nConnection 1 closed\nConnection 2 closed\n");
}

// Threads log one kind at once while the clock moves: every event is told,
// once, in a line written at once or in a count.
TEST(LineLimiter, EveryEventIsAccountedForUnderThreads) {
  Limited l;
  constexpr int kThreads = 4, kEvents = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < kEvents; ++i) l.lines->Log(kClosed, t);
    });
  }
  for (int i = 0; i < 20; ++i) l.clock.Advance(300ms);
  for (auto& t : threads) t.join();
  l.lines.reset();
  int64_t told = 0;
  const std::regex line(R"(Connection \d closed(?: \(and ([\d,]+) more in the last second\))?)");
  for (const std::string& s : lines(l.log)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, line)) << s;
    std::string n = m[1].str();
    std::erase(n, ',');
    told += 1 + (n.empty() ? 0 : std::stoll(n));
  }
  EXPECT_EQ(told, kThreads * kEvents);
}

}  // namespace
}  // namespace korvane::log
