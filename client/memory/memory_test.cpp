// Copyright korvane authors.
#include "client/memory/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace korvane::memory {
namespace {

using std::chrono::seconds;

// A monitor on a fake clock whose readings the test sets.
struct Fixture {
  FakeClock clock;
  TimerService timers{&clock};
  std::atomic<uint64_t> alloc{0};
  std::atomic<int> reads{0};
  std::vector<std::pair<uint64_t, uint64_t>> calls;

  StatsReader reader() {
    return [this] {
      ++reads;
      MemStats s;
      s.Alloc = alloc.load();
      return s;
    };
  }
  SubscriberCallback subscriber() {
    return [this](uint64_t a, uint64_t l) { calls.emplace_back(a, l); };
  }
};

TEST(MemoryMonitorTest, SubscribersAreCalledOnlyAboveTheLimit) {
  struct Case {
    uint64_t limit, alloc;
    bool called;
  } cases[] = {
      {0, 1u << 30, false},  // no limit
      {1000, 999, false},
      {1000, 1000, false},  // exactly at the limit
      {1000, 1001, true},   // one byte over
  };
  for (const auto& c : cases) {
    Fixture f;
    f.alloc = c.alloc;
    auto m = NewMonitor(c.limit, &f.timers, f.reader());
    m->Subscribe(f.subscriber());
    f.clock.Advance(Duration::zero());  // the first poll comes at once
    EXPECT_EQ(f.reads, 1);
    EXPECT_EQ(f.calls.size(), c.called ? 1u : 0u) << c.limit << " " << c.alloc;
    if (c.called) {
      EXPECT_EQ(f.calls[0], std::make_pair(c.alloc, c.limit));
    }
    EXPECT_EQ(m->LastStats().Alloc, c.alloc);
  }
}

TEST(MemoryMonitorTest, PollsEveryIntervalAndCallsSubscribersInOrderUntilUsageFalls) {
  Fixture f;
  f.alloc = 2000;
  auto m = NewMonitor(1000, &f.timers, f.reader());
  std::vector<int> order;
  m->Subscribe([&](uint64_t, uint64_t) { order.push_back(1); });
  m->Subscribe([&](uint64_t, uint64_t) { order.push_back(2); });
  f.clock.Advance(Duration::zero());
  f.clock.Advance(seconds(9));
  EXPECT_EQ(f.reads, 1);
  f.clock.Advance(seconds(1));
  EXPECT_EQ(f.reads, 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  f.alloc = 500;
  f.clock.Advance(seconds(10));
  EXPECT_EQ(f.reads, 3);
  EXPECT_EQ(order.size(), 4u);
}

TEST(MemoryMonitorTest, IntervalChangesAndStop) {
  Fixture f;
  f.alloc = 2000;
  auto m = NewMonitor(1000, &f.timers, f.reader());
  m->Subscribe(f.subscriber());
  f.clock.Advance(Duration::zero());
  ASSERT_EQ(f.reads, 1);

  // The same interval keeps the running poller (no extra immediate poll).
  m->SetUpdateInterval(seconds(10));
  f.clock.Advance(Duration::zero());
  EXPECT_EQ(f.reads, 1);

  // A new interval: an immediate poll, then polls at the new pace only.
  m->SetUpdateInterval(seconds(3));
  f.clock.Advance(Duration::zero());
  EXPECT_EQ(f.reads, 2);
  for (int i = 0; i < 4; ++i) f.clock.Advance(seconds(3));
  EXPECT_EQ(f.reads, 6);  // the old poller's 10-second tick polled nothing

  // A subscriber added while polling is called from the next poll on.
  int late = 0;
  m->Subscribe([&](uint64_t, uint64_t) { ++late; });
  f.clock.Advance(seconds(3));
  EXPECT_EQ(late, 1);

  for (Duration stop : {Duration::zero(), Duration(-seconds(1))}) {
    m->SetUpdateInterval(seconds(3));
    m->SetUpdateInterval(stop);
    const int before = f.reads;
    for (int i = 0; i < 5; ++i) f.clock.Advance(seconds(10));
    EXPECT_EQ(f.reads, before) << stop.count();
  }
  m->SetUpdateInterval(seconds(1));
  m->Stop();
  const int before = f.reads;
  f.clock.Advance(seconds(10));
  EXPECT_EQ(f.reads, before);
}

// Subscribers come and the limit changes while polls run on another thread;
// every subscriber made before a poll above the limit is called by it.
TEST(MemoryMonitorTest, SubscribeAndLimitChangesDuringPolls) {
  Fixture f;
  f.alloc = 5000;
  auto m = NewMonitor(1000, &f.timers, f.reader());
  std::atomic<int> calls{0};
  std::thread polls([&] {
    for (int i = 0; i < 200; ++i) f.clock.Advance(seconds(10));
  });
  for (int i = 0; i < 200; ++i) {
    m->Subscribe([&](uint64_t, uint64_t) { ++calls; });
    m->SetMaxAlloc(1000 + static_cast<uint64_t>(i));
    EXPECT_EQ(m->LastStats().Alloc % 5000, 0u);
  }
  polls.join();
  calls = 0;
  f.clock.Advance(seconds(10));
  EXPECT_EQ(calls, 200);
  EXPECT_EQ(m->MaxAlloc(), 1199u);
}

// The real allocator count rises with a large live allocation and falls when
// it is freed.
TEST(MemoryMonitorTest, RealAllocationCrossesTheLimit) {
  const uint64_t base = ReadMemStats().Alloc;
  // Sanitizer builds replace the allocator, and glibc then counts nothing.
  if (base == 0) GTEST_SKIP() << "the allocator keeps no statistics here";
  constexpr size_t kBig = 64u << 20;
  std::vector<char>* big = new std::vector<char>(kBig);
  std::memset(big->data(), 1, kBig);
  const uint64_t with = ReadMemStats().Alloc;
  EXPECT_GE(with, base + kBig);

  FakeClock clock;
  TimerService timers(&clock);
  int calls = 0;
  auto m = NewMonitor(base + kBig / 2, &timers);
  m->Subscribe([&](uint64_t, uint64_t) { ++calls; });
  clock.Advance(Duration::zero());
  EXPECT_EQ(calls, 1);
  delete big;
  clock.Advance(seconds(10));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(m->LastStats().Alloc, with);
}

}  // namespace
}  // namespace korvane::memory
