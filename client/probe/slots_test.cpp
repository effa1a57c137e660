// Copyright korvane authors.

// The slot table's tombs and erroneous marks on a fake clock, without
// connections: what gives way at their bounds, and how long a mark lives.

#include "client/probe/slots.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/testing.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int64_t kNow = 1700000000;  // the fake clock's wall time

class SlotsTest : public ::testing::Test {
 protected:
  static std::string Key(size_t query, size_t i) { return fmt::format("sig{}:{}", query, i); }
  static std::string Query(size_t query) { return fmt::format("profileSlot=q{}", query); }
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }
  // What Get makes of key: a tomb, a mark, or a new slot.
  std::string Held(const std::string& key) {
    auto got = slots_->Get({"agent-1"}, key, std::to_string(Now() + 60), "probe");
    if (got.ok()) {
      slots_->Remove(key, true);
      return "free";
    }
    return IsTombSlotError(got.status()) ? "tomb" : got.status().message();
  }

  FakeClock clock_{WallTime(std::chrono::seconds(kNow))};
  TimerService timers_{&clock_};
  testing::CapturedLog log_;
  std::shared_ptr<Slots> slots_ =
      std::make_shared<Slots>(nullptr, log_.logger(), &timers_, nullptr, 30s);
};

// Each signed query leaves at most so many tombs (marks), and all of them
// together so many; at either bound the oldest goes first, its timer with it.
TEST_F(SlotsTest, TombsAndMarksGiveWayOldestFirst) {
  const std::string marked = "This profile is marked as erroneous.";
  struct Case {
    std::string name, held;
    std::function<void(Slots&, const std::string&, const std::string&)> make;
    std::function<size_t(const Slots&)> count;
    size_t perQuery, inAll;
    std::string line;
  };
  const Case cases[] = {
      {"tombs", "tomb",
       [](Slots& s, const std::string& k, const std::string& q) { s.Tombstone(k, q); },
       [](const Slots& s) { return s.tombs(); }, kMaxTombsPerSignature, kMaxTombs,
       "WARNING: Tomb of a finished profile dropped before its end, the oldest: "},
      {"marks", marked,
       [](Slots& s, const std::string& k, const std::string& q) {
         s.Blacklist(k, std::to_string(kNow + 3600), q);
       },
       [](const Slots& s) { return s.marks(); }, kMaxMarksPerSignature, kMaxMarks,
       "WARNING: Erroneous profile mark dropped before its query's expiry, the oldest: "},
  };
  for (const auto& c : cases) {
    slots_ = std::make_shared<Slots>(nullptr, log_.logger(), &timers_, nullptr, 30s);
    log_.Clear();
    const size_t queries = c.inAll / c.perQuery;
    for (size_t q = 0; q < queries; ++q) {
      for (size_t i = 0; i < c.perQuery; ++i) c.make(*slots_, Key(q, i), Query(q));
    }
    EXPECT_EQ(c.count(*slots_), c.inAll) << c.name;
    EXPECT_FALSE(log_.Contains(c.line)) << c.name;
    // Past the query's bound: its own oldest goes.
    c.make(*slots_, Key(0, c.perQuery), Query(0));
    EXPECT_THAT(log_.text(), HasSubstr(c.line + "128 per signed query are kept at most\n"))
        << c.name;
    // Past the bound of all: the oldest of all goes, whichever query's.
    c.make(*slots_, Key(queries, 0), Query(queries));
    EXPECT_THAT(log_.text(), HasSubstr(c.line + "4096 in all are kept at most\n")) << c.name;
    EXPECT_EQ(c.count(*slots_), c.inAll) << c.name;
    EXPECT_EQ(timers_.pending(), c.inAll) << c.name;
    EXPECT_EQ(Held(Key(0, 0)), "free") << c.name;
    EXPECT_EQ(Held(Key(0, 1)), "free") << c.name;
    for (const auto& key : {Key(0, 2), Key(0, c.perQuery), Key(1, 0), Key(queries, 0)}) {
      EXPECT_EQ(Held(key), c.held) << c.name << " " << key;
    }
    slots_.reset();  // stops the timers
    EXPECT_EQ(timers_.pending(), 0u) << c.name;
  }
}

// A mark lives until the expiry of the query that verified (clamped to a
// day); one whose expiry is past or does not read lives as long as a tomb.
// Every mark has its timer.
TEST_F(SlotsTest, EveryMarkEnds) {
  const struct {
    std::string name;
    std::function<std::string(int64_t)> expires;  // from the clock's now
    std::chrono::seconds life;
  } cases[] = {
      {"in 5 s", [](int64_t now) { return std::to_string(now + 5); }, 5s},
      {"in ten days", [](int64_t now) { return std::to_string(now + 864000); }, kMaxSlotLife},
      {"past", [](int64_t now) { return std::to_string(now - 10); }, 30s},
      {"unreadable", [](int64_t) { return std::string("soon"); }, 30s},
      {"none", [](int64_t) { return std::string(); }, 30s},
  };
  for (const auto& c : cases) {
    slots_->Blacklist("sig:" + c.name, c.expires(Now()), "profileSlot=q");
    EXPECT_EQ(timers_.pending(), 1u) << c.name;
    clock_.Advance(c.life - 1s);
    EXPECT_EQ(slots_->marks(), 1u) << c.name;
    clock_.Advance(2s);
    EXPECT_EQ(slots_->marks(), 0u) << c.name;
    EXPECT_EQ(slots_->size(), 0u) << c.name;
    EXPECT_EQ(timers_.pending(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace korvane::probe
