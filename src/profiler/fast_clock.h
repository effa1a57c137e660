// Copyright korvane authors.
//
// The frame clock: the monotonic raw clock in microseconds, read from the CPU's
// time-stamp counter where the CPU reports an invariant one (about 9 ns a read
// here, against about 22 ns for the clock call), with the clock call as the
// fallback. The counter's rate is measured against the monotonic raw clock over
// the time since module start and re-anchored at each profile start, so readings
// agree with the clock to within microseconds. Process-wide plain state, written
// at module and profile start, read on the request's thread.
#pragma once

#include <cstdint>

namespace korvane::ext {

struct FastClockState {
  bool use_tsc;
  uint64_t base_tsc, base_ns;      // first pair, taken at module start
  uint64_t anchor_tsc, anchor_ns;  // pair of the last anchoring
  uint64_t mult;                   // nanoseconds per tick, 32.32 fixed point
};
extern FastClockState g_fast_clock;

// Module start: checks for an invariant counter and takes the base pair.
void FastClockInit();
// Profile start: measures the counter's rate since the base pair (over at least
// 1 ms) and re-anchors. Without an invariant counter it does nothing.
void FastClockAnchor();
// The clock call behind FastClockMicros when the counter is not used.
uint64_t FastClockFallbackMicros();

// Monotonic raw clock, microseconds. Inline: read twice per profiled call.
inline uint64_t FastClockMicros() {
#if defined(__x86_64__)
  if (__builtin_expect(g_fast_clock.use_tsc, 1)) {
    const uint64_t delta = __builtin_ia32_rdtsc() - g_fast_clock.anchor_tsc;
    const uint64_t ns =
        g_fast_clock.anchor_ns +
        static_cast<uint64_t>((static_cast<__uint128_t>(delta) * g_fast_clock.mult) >> 32);
    return ns / 1000u;
  }
#endif
  return FastClockFallbackMicros();
}

}  // namespace korvane::ext
