// Copyright korvane authors.
//
// The profile's life cycle as far as the extension's foundation knows it: request
// set-up and clean-up, and the start and close of a profile with its timespan
// selection, off-CPU total, timeline origin and crash handler. The profiler's
// frames and edges attach here. Request thread only.
#pragma once

#include "src/php_korvane.h"

// Request start: resets the per-request state.
void kvn_init();

// Request end: frees the request's arenas and resets the per-request state.
void kvn_clean();

// Starts a profile with `flags`. Takes `timespans` (may be null; freed at close)
// and the slowness threshold in microseconds. With timespans, the request's first
// profile sets the timeline origin to the start measure of "main()". Returns 0, or -1 when the
// extension is locked or a profile already runs (timespans are then freed).
int kvn_start(uint32_t flags, korvane::ext::TimespanSelection *timespans, uint64_t threshold);

// Stops measuring; the profile's data stays until kvn_close.
void kvn_stop();

// Ends the profile: disarms the crash handler and frees the profile's state.
void kvn_close();

// While a profile runs, the KiB (rounded down) held by the frame and profile
// arenas; otherwise 0.
size_t kvn_get_heap_usage();
