// Copyright korvane authors.

#include "src/engine_profile.h"
#include "src/trace/trace.h"

#include "src/arena.h"
#include "src/crash.h"
#include "src/engine_conflicts.h"
#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/instrument/instrument.h"
#include "src/metrics/metrics.h"
#include "src/profiler/engine_profiler.h"
#include "src/timespan.h"

// Per-request reset: clearing has_timeline_origin lets the first timespan profile of the request
// set a new origin.
void kvn_init() {
  KORVANE_G(has_timeline_origin) = 0;
  KORVANE_G(timeline_origin) = kvn_measure{};
  KORVANE_G(request_start) = kvn_measure{};
  kvn_metrics_reset_timespan_counter();
  kvn_profiler_request_init();
}

// Sets CLEAN, which kvn_start requires before a new profile.
void kvn_clean() {
  kvn_profiler_request_clean();
  kvn_alloc_heap_destroy(&KORVANE_G(frame_heap));
  KORVANE_G(state) |= KVN_STATE_CLEAN;
}

// Returns 0 when the profile starts and -1 when it is refused. It owns `timespans` on every path:
// the selection is deleted on refusal or without KVN_FLAG_TIMESPANS, otherwise kept in KORVANE_G
// until kvn_close.
int kvn_start(uint32_t flags, korvane::ext::TimespanSelection *timespans, uint64_t threshold) {
  KVN_LOG(korvane::ext::kLogInfo, "Korvane probe version %s", KORVANE_VERSION);
  const char *refusal = nullptr;
  int refusal_level = korvane::ext::kLogWarning;
  // The order picks the logged refusal. An already running profile is logged at info level; an
  // uncleaned one or a lock is logged as a warning.
  if (KORVANE_G(state) & KVN_STATE_PROFILING) {
    refusal = "kvn_start: korvane has already been started";
    refusal_level = korvane::ext::kLogInfo;
  } else if (!(KORVANE_G(state) & KVN_STATE_CLEAN)) {
    refusal = "kvn_start: previous profiling has not been cleaned";
  } else if (kvn_is_locked()) {
    refusal = "kvn_start: korvane is locked";
  }
  if (refusal != nullptr) {
    KVN_LOG(refusal_level, "%s", refusal);
    delete timespans;
    return -1;
  }
  KORVANE_G(profiling_flags) = flags;
  // Sets PROFILING and clears CLEAN in one step, so a second start is refused until kvn_clean
  // runs.
  KORVANE_G(state) = (KORVANE_G(state) | KVN_STATE_PROFILING) & ~KVN_STATE_CLEAN;

  // Before the profiler starts: the frames of calls already under way are checked
  // for timespans as they open.
  if (flags & KVN_FLAG_TIMESPANS) {
    // Without a selection from the caller, a default-constructed one is used.
    KORVANE_G(timespans) = timespans != nullptr ? timespans : new korvane::ext::TimespanSelection();
  } else {
    delete timespans;
  }

  // A profiled request is not traced as well, unless the profile serves the trace.
  if ((KORVANE_G(state) & KVN_STATE_TRACING_STARTED) &&
      !(KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE)) {
    KVN_LOG(korvane::ext::kLogDebug, "Disabling APM when profiling");
    kvn_apm_disable_tracing();
  }

  kvn_metrics_init();
  kvn_metrics_collect_load_avg();
  kvn_profiler_start(flags, threshold);
  kvn_instrument_profile_start(flags);

  // The timeline starts where "main()" starts; the off-CPU total is 0 there, so its
  // CPU clock reads the wall time.
  if ((flags & KVN_FLAG_TIMESPANS) && !KORVANE_G(has_timeline_origin)) {
    // Set once per request, so every later timespan profile in that request shares the same
    // origin.
    KORVANE_G(timeline_origin) = kvn_prof.main_start;
    KORVANE_G(timeline_origin).cpu = kvn_prof.main_start.wall;
    KORVANE_G(has_timeline_origin) = 1;
  }
  // Installed last, writing to the log's descriptor at the current log level; kvn_close restores
  // it.
  kvn_crash_handler_install(kvn_log_fd(), KORVANE_G(log_level));
  return 0;
}

void kvn_stop() {
  kvn_profiler_stop();
  kvn_metrics_snapshot();
  KORVANE_G(state) &= ~KVN_STATE_PROFILING;
}

// Stops the profile, then frees what kvn_start set up. CLEAN is left for kvn_clean to set.
void kvn_close() {
  kvn_stop();
  kvn_instrument_profile_close();
  kvn_profiler_close();
  kvn_crash_handler_restore();
  kvn_metrics_destroy();
  delete KORVANE_G(timespans);
  KORVANE_G(timespans) = nullptr;
  KORVANE_G(profiling_flags) = 0;
}

// Reported in whole kilobytes: 1536 bytes over both heaps gives 1. It is 0 whenever no profile
// runs.
size_t kvn_get_heap_usage() {
  if (!(KORVANE_G(state) & KVN_STATE_PROFILING)) return 0;
  return (kvn_alloc_heap_get_usage(KORVANE_G(profile_heap)) +
          kvn_alloc_heap_get_usage(KORVANE_G(frame_heap))) /
         1024;
}
