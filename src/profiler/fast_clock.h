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
// Monotonic raw clock, microseconds.
uint64_t FastClockMicros();

}  // namespace korvane::ext
