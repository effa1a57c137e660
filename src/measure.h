// Copyright korvane authors.
//
// Measures: snapshots of wall time, CPU time, memory and peak memory taken around a
// piece of work, their arithmetic, and the correction that keeps the CPU times of
// nested frames consistent although resource usage is read only for some frames.
// The engine's memory counters reach this unit through a MemorySource, so the unit
// needs no PHP. Plain values; one request at a time.
#pragma once

#include <cstdint>

struct kvn_measure {
  uint64_t wall;    // microseconds
  uint64_t cpu;     // microseconds
  uint64_t memory;  // bytes
  uint64_t peak;    // bytes
  uint32_t flags;   // KVN_MEASURE_* sources read
};

enum : uint32_t {
  KVN_MEASURE_RUSAGE = 0x01,     // user + system time of the process
  KVN_MEASURE_MEMORY = 0x02,     // the engine's current memory usage
  KVN_MEASURE_PEAK = 0x04,       // the engine's peak memory usage
  KVN_MEASURE_CLOCK = 0x08,      // monotonic raw clock
  KVN_MEASURE_TIMEOFDAY = 0x10,  // time of day; wins over the clock when both are set
};

// Add or subtract the four values of source; flags untouched.
void kvn_measure_add_measures(kvn_measure* target, kvn_measure source);
void kvn_measure_diff_measures(kvn_measure* target, kvn_measure source);

namespace korvane::ext {

struct MemorySource {
  uint64_t (*usage)();
  uint64_t (*peak)();
};

// Readings of the system clocks in microseconds; 0 when the call fails.
uint64_t MonotonicRawMicros();
uint64_t TimeOfDayMicros();
uint64_t ResourceUsageMicros();

// Fills m with the current values of the sources named by flags. Without
// KVN_MEASURE_RUSAGE the CPU field takes the wall value.
void ReadMeasure(kvn_measure* m, uint32_t flags, const MemorySource& memory);

// Reads `end` with the flags of `measure`, then turns `measure` into the deltas
// end minus start (unsigned, flags kept).
void StopMeasure(kvn_measure* end, kvn_measure* measure, const MemorySource& memory);

// The off-CPU total of a profile: time frames spent waiting, which their callers
// must not count as CPU time.
struct OffCpu {
  uint64_t total;          // microseconds
  uint64_t last_increase;  // wall time of the last increase, microseconds
};

// CPU correction of one frame at its end: wall and cpu are the frame's deltas,
// total_at_begin the off-CPU total when it began, end_wall its end wall time. May
// raise the total (never faster than the wall clock since its last increase) and
// returns the frame's corrected CPU time: its wall time less the off-CPU time that
// accrued while it was open (never below 0).
// Inline: it runs at the end of every profiled call.
inline uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline uint64_t CorrectCpu(uint64_t wall, uint64_t cpu, uint64_t total_at_begin, uint64_t end_wall,
                           OffCpu* state) {
  uint64_t accrued = SaturatingSub(state->total, total_at_begin);
  if (wall > cpu && wall - cpu > accrued) {
    uint64_t raised = total_at_begin + (wall - cpu);
    uint64_t cap = state->total + SaturatingSub(end_wall, state->last_increase);
    state->total = raised < cap ? raised : cap;
    state->last_increase = end_wall;
    accrued = SaturatingSub(state->total, total_at_begin);
  }
  return SaturatingSub(wall, accrued);
}

}  // namespace korvane::ext
