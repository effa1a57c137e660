// Copyright korvane authors.
//
// Measures read with the engine's memory counters, and the timespan selection of
// the running profile. Request thread only.
#pragma once

#include "src/php_korvane.h"

// The engine's memory use and peak, read by the measures and the profiler.
extern const korvane::ext::MemorySource kvn_engine_memory;

// Fills `measure` with the current values of the sources in `flags`; returns its CPU.
uint64_t kvn_measure_start(kvn_measure *measure, uint32_t flags);

// Reads `end` with the flags of `measure`, then turns `measure` into the deltas.
void kvn_measure_stop(kvn_measure *end, kvn_measure *measure);

// Sets KVN_FRAME_TIMESPAN in *flags when the running profile records timespans and
// selects `name` (counting and capping it in an extended tracing sample).
void compute_timespan(const char *name, size_t length, uint32_t *flags);
