// Copyright korvane authors.
//
// The C-stack guard of the engine hooks, with the fibers' stacks and the spare
// stacks it runs the rest of a call tree on. Each hook compares its stack pointer
// with `g_stack_guard` inline; below it the call runs with no hook in between, on
// a spare stack (kvn_run_without_hooks). Request's thread only.
#pragma once

#include <cstdint>

#include "src/php_korvane.h"

namespace korvane::ext::stack {

// Lowest stack address (plus margin) the hooks may recurse down to on the stack
// that runs now; 0 means unknown (no guard), UINTPTR_MAX means "measure me".
extern uintptr_t g_stack_guard;

inline bool NearEnd() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_stack_guard;
}

// True when the call should skip the hooks because the stack is nearly used up
// (the first call on a fiber's stack measures it).
bool Low(uintptr_t sp);

// Runs `run(arg)` with the engine's own executors in place, on a spare stack when
// one can be had, and counts a profiled call that goes unrecorded. A bailout is
// raised again with our executors back in place.
void RunWithoutHooks(void (*run)(void*), void* arg);

// Module start (measures the first thread's stack, registers the fiber observer)
// and shutdown; request start and end.
void ModuleStartup();
void ModuleShutdown();
void RequestInit();
void RequestClean();

}  // namespace korvane::ext::stack
