// Copyright korvane authors.
//
// Test helper: whether a piece of work grows linearly with its input. It
// compares the best CPU time of the calling thread over a few runs at two
// sizes in the same process: time spent waiting for a processor on a loaded
// machine is not counted, and caches change both sizes alike; linear work at a
// 16 times larger input takes about 16 times longer, a search per element about
// 256 times. Sanitizer builds skip the check: their instrumentation changes
// costs unevenly. Sizes stay small enough for a few runs to take milliseconds.
#pragma once

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace korvane::testing::growth {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kChecks = false;
#else
inline constexpr bool kChecks = true;
#endif

inline double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// prepare(n) builds the input of size n outside the measure and returns the
// work on it. The result: best time at n * 16 over best time at n.
inline double Of(const std::function<std::function<void()>(size_t)>& prepare, size_t n) {
  // Large blocks would otherwise be mapped afresh for every run, and their
  // page faults measured as work: freed memory stays in this process's heap.
  static const bool kept = [] {
    return mallopt(M_MMAP_THRESHOLD, 1 << 30) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
  }();
  (void)kept;
  auto best = [&](size_t size) {
    std::function<void()> work = prepare(size);
    double seconds = 1e9;
    for (int run = 0; run < 5; ++run) {
      const double start = threadSeconds();
      work();
      seconds = std::min(seconds, threadSeconds() - start);
    }
    return std::max(seconds, 1e-9);
  };
  const double small = best(n);
  return best(n * 16) / small;
}

// Linear growth measures about 16, up to 30 where the larger input outgrows a
// cache; the margin covers that and noise, while quadratic growth measures
// about 256.
inline constexpr double kLinearAtSixteen = 100;

}  // namespace korvane::testing::growth
