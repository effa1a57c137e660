// Copyright korvane authors.

#include "src/measure.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

namespace korvane::ext {
// CLOCK_MONOTONIC_RAW is never stepped or slewed; nanoseconds are truncated to whole microseconds.
uint64_t MonotonicRawMicros() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Seconds since the epoch, which can jump when the system clock is set.
uint64_t TimeOfDayMicros() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// User and system time are summed as doubles and the fraction is dropped by the cast.
uint64_t ResourceUsageMicros() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  double micros =
      static_cast<double>(ru.ru_utime.tv_sec) * 1e6 + static_cast<double>(ru.ru_utime.tv_usec) +
      static_cast<double>(ru.ru_stime.tv_sec) * 1e6 + static_cast<double>(ru.ru_stime.tv_usec);
  return static_cast<uint64_t>(micros);
}

// The time-of-day check runs after the clock check, so it overwrites the clock when both flags are
// set; wall stays 0 when neither is set, and then a measure without KVN_MEASURE_RUSAGE has cpu 0
// too. Memory and peak are 0 when their flag is missing or the function pointer is null.
void ReadMeasure(kvn_measure* m, uint32_t flags, const MemorySource& memory) {
  m->flags = flags;
  m->wall = 0;
  if (flags & KVN_MEASURE_CLOCK) m->wall = MonotonicRawMicros();
  if (flags & KVN_MEASURE_TIMEOFDAY) m->wall = TimeOfDayMicros();
  m->cpu = (flags & KVN_MEASURE_RUSAGE) ? ResourceUsageMicros() : m->wall;
  m->memory = (flags & KVN_MEASURE_MEMORY) && memory.usage ? memory.usage() : 0;
  m->peak = (flags & KVN_MEASURE_PEAK) && memory.peak ? memory.peak() : 0;
}

// The end reading uses the start's flags, so both sides come from the same sources. Subtraction is
// unsigned: memory falling from 1500 to 1400 bytes leaves 2^64 - 100.
void StopMeasure(kvn_measure* end, kvn_measure* measure, const MemorySource& memory) {
  ReadMeasure(end, measure->flags, memory);
  measure->wall = end->wall - measure->wall;
  measure->cpu = end->cpu - measure->cpu;
  measure->memory = end->memory - measure->memory;
  measure->peak = end->peak - measure->peak;
}

}  // namespace korvane::ext

// Unsigned sums wrap modulo 2^64, so adding a wrapped negative delta lowers the total.
void kvn_measure_add_measures(kvn_measure* target, kvn_measure source) {
  target->wall += source.wall;
  target->cpu += source.cpu;
  target->memory += source.memory;
  target->peak += source.peak;
}

void kvn_measure_diff_measures(kvn_measure* target, kvn_measure source) {
  target->wall -= source.wall;
  target->cpu -= source.cpu;
  target->memory -= source.memory;
  target->peak -= source.peak;
}
