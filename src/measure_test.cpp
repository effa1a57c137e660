// Copyright korvane authors.

#include "src/measure.h"

#include <gtest/gtest.h>

namespace {

using korvane::ext::CorrectCpu;
using korvane::ext::MemorySource;
using korvane::ext::OffCpu;

// Fake engine counters that each test sets before reading, so memory and peak readings are exact.
uint64_t g_usage = 0;
uint64_t g_peak = 0;
uint64_t Usage() { return g_usage; }
uint64_t Peak() { return g_peak; }
const MemorySource kFakeMemory{Usage, Peak};

TEST(Measure, FlagsChooseTheSources) {
  g_usage = 1000;
  g_peak = 5000;
  kvn_measure m;
  korvane::ext::ReadMeasure(&m, KVN_MEASURE_CLOCK, kFakeMemory);
  // Holds only when the monotonic clock call succeeds, since a failed read gives 0.
  EXPECT_GT(m.wall, 0u);
  EXPECT_EQ(m.cpu, m.wall);  // without resource usage all time counts as CPU
  EXPECT_EQ(m.memory, 0u);
  EXPECT_EQ(m.peak, 0u);
  EXPECT_EQ(m.flags, KVN_MEASURE_CLOCK);

  korvane::ext::ReadMeasure(
      &m, KVN_MEASURE_CLOCK | KVN_MEASURE_RUSAGE | KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK,
      kFakeMemory);
  EXPECT_EQ(m.memory, 1000u);
  EXPECT_EQ(m.peak, 5000u);
  EXPECT_LT(m.cpu, m.wall);  // process CPU time is far below the monotonic clock

  // The time of day wins over the clock when both are set.
  korvane::ext::ReadMeasure(&m, KVN_MEASURE_CLOCK | KVN_MEASURE_TIMEOFDAY, kFakeMemory);
  // now is read after the measure, so the time-of-day wall value is at most now and within 10 s
  // (10000000 µs) of it.
  const uint64_t now = korvane::ext::TimeOfDayMicros();
  EXPECT_LE(m.wall, now);
  EXPECT_GT(m.wall + 10000000u, now);
}

TEST(Measure, StopGivesDeltasAndKeepsFlags) {
  g_usage = 1000;
  g_peak = 2000;
  kvn_measure m;
  korvane::ext::ReadMeasure(&m, KVN_MEASURE_CLOCK | KVN_MEASURE_MEMORY | KVN_MEASURE_PEAK,
                            kFakeMemory);
  const uint64_t start_wall = m.wall;
  g_usage = 1500;
  g_peak = 2600;
  kvn_measure end;
  // Usage moved 1000 to 1500 and peak 2000 to 2600, so m holds the deltas 500 and 600 while end
  // keeps the raw 1500; end.wall equals start plus delta because m.wall became end minus start.
  korvane::ext::StopMeasure(&end, &m, kFakeMemory);
  EXPECT_EQ(m.memory, 500u);
  EXPECT_EQ(m.peak, 600u);
  EXPECT_EQ(end.memory, 1500u);
  EXPECT_EQ(end.wall, start_wall + m.wall);
  EXPECT_EQ(m.flags, end.flags);
}

TEST(Measure, AddAndDiffLeaveFlags) {
  // Flags 0x9 are RUSAGE|CLOCK; the 0x10 carried by the source must not leak into the target.
  kvn_measure a{10, 20, 30, 40, 0x9};
  kvn_measure_add_measures(&a, kvn_measure{1, 2, 3, 4, 0x10});
  EXPECT_EQ(a.wall, 11u);
  EXPECT_EQ(a.cpu, 22u);
  EXPECT_EQ(a.memory, 33u);
  EXPECT_EQ(a.peak, 44u);
  EXPECT_EQ(a.flags, 0x9u);
  kvn_measure_diff_measures(&a, kvn_measure{11, 22, 33, 44, 0});
  // Subtracting exactly what the fields now hold brings each back to 0.
  EXPECT_EQ(a.wall + a.cpu + a.memory + a.peak, 0u);
  EXPECT_EQ(a.flags, 0x9u);
}

// g0 is the off-CPU total at the frame's begin. Clock case traced: wall 50000, cpu 0, state {0,
// 80000}, end 100000; raised is 50000 but cap is 0 + (100000 - 80000) = 20000, so total becomes
// 20000, last_increase 100000, and the frame keeps 50000 - 20000 = 30000 µs of CPU.
TEST(CorrectCpu, Table) {
  struct Case {
    const char* what;
    uint64_t wall, cpu, g0;  // frame
    OffCpu before;
    uint64_t end_wall;
    uint64_t want_cpu;
    OffCpu want;
  } cases[] = {
      {"a 50 ms wait raises the total", 50000, 0, 0, {0, 0}, 100000, 0, {50000, 100000}},
      {"wall equal to cpu changes nothing", 800, 800, 0, {0, 10}, 1000, 800, {0, 10}},
      {"children already accounted for the wait",
       50000,
       0,
       0,
       {50000, 90000},
       100000,
       0,
       {50000, 90000}},
      {"the caller excludes the wait of its callee",
       70000,
       70000,
       0,
       {50000, 90000},
       110000,
       20000,
       {50000, 90000}},
      {"the total grows no faster than the clock",
       50000,
       0,
       0,
       {0, 80000},
       100000,
       30000,
       {20000, 100000}},
      {"jitter never wraps below zero", 100, 100, 0, {500, 0}, 10, 0, {500, 0}},
  };
  for (const Case& c : cases) {
    OffCpu state = c.before;
    uint64_t cpu = CorrectCpu(c.wall, c.cpu, c.g0, c.end_wall, &state);
    EXPECT_EQ(cpu, c.want_cpu) << c.what;
    EXPECT_EQ(state.total, c.want.total) << c.what;
    EXPECT_EQ(state.last_increase, c.want.last_increase) << c.what;
  }
}

// The inner call has wall 50000 and cpu 0 and raises the total to 50000. The outer call has wall
// equal to cpu, so it raises nothing: accrued is 50000 - 0, and its CPU is 52000 - 50000 = 2000.
TEST(CorrectCpu, NestedFramesStayConsistent) {
  // main() { user() { wait 50 ms on a socket } } measured with the clock only for
  // user(): its CPU must exclude the wait.
  OffCpu state{0, 0};
  const uint64_t wait_cpu = CorrectCpu(50000, 0, 0, 60000, &state);
  EXPECT_EQ(wait_cpu, 0u);
  EXPECT_EQ(state.total, 50000u);
  const uint64_t user_cpu = CorrectCpu(52000, 52000, 0, 62000, &state);
  EXPECT_EQ(user_cpu, 2000u);
  EXPECT_EQ(state.total, 50000u);
}

}  // namespace
