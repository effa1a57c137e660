// Copyright korvane authors.

#include "src/profiler/fast_clock.h"

#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "src/measure.h"

namespace korvane::ext {

constinit FastClockState g_fast_clock = {};

namespace {

uint64_t MonotonicRawNanos() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

#if defined(__x86_64__)
bool InvariantTsc() {
  unsigned a, b, c, d;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

uint64_t Ticks() { return __rdtsc(); }

// A pair read close together: the counter between two clock reads. A worker
// preempted between the reads would skew the rate by the whole pause, so the
// tightest of a few tries counts.
void ReadPair(uint64_t* tsc, uint64_t* ns) {
  uint64_t best_window = UINT64_MAX;
  for (int i = 0; i < 16 && best_window > 2000; i++) {
    const uint64_t before = MonotonicRawNanos();
    const uint64_t ticks = Ticks();
    const uint64_t after = MonotonicRawNanos();
    if (after - before < best_window) {
      best_window = after - before;
      *tsc = ticks;
      *ns = before + (after - before) / 2;
    }
  }
}
#endif

}  // namespace

void FastClockInit() {
#if defined(__x86_64__)
  g_fast_clock = {};
  if (!InvariantTsc()) return;
  ReadPair(&g_fast_clock.base_tsc, &g_fast_clock.base_ns);
  g_fast_clock.anchor_tsc = g_fast_clock.base_tsc;
  g_fast_clock.anchor_ns = g_fast_clock.base_ns;
#endif
}

void FastClockAnchor() {
#if defined(__x86_64__)
  if (g_fast_clock.base_tsc == 0) return;
  uint64_t tsc, ns;
  ReadPair(&tsc, &ns);
  // A short baseline gives a poor rate: wait until 1 ms has passed since the base.
  while (ns - g_fast_clock.base_ns < 1000000u) ReadPair(&tsc, &ns);
  const uint64_t ticks = tsc - g_fast_clock.base_tsc;
  const uint64_t nanos = ns - g_fast_clock.base_ns;
  if (tsc <= g_fast_clock.base_tsc || nanos == 0) {
    g_fast_clock.use_tsc = false;
    return;
  }
  g_fast_clock.mult = static_cast<uint64_t>((static_cast<__uint128_t>(nanos) << 32) / ticks);
  g_fast_clock.anchor_tsc = tsc;
  g_fast_clock.anchor_ns = ns;
  g_fast_clock.use_tsc = g_fast_clock.mult != 0;
#endif
}

uint64_t FastClockFallbackMicros() { return MonotonicRawMicros(); }

}  // namespace korvane::ext
