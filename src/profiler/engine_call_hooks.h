// Copyright korvane authors.
//
// What the executor hooks and the engine observers share on a call's path: the
// frame path with the engine's memory counters, light mode's cheap name and bare
// frame, the noop stop and the call of an internal function. Request's thread only.
#pragma once

#include <cstdint>

#include "src/engine_hook_install.h"
#include "src/profiler/engine_profiler.h"
#include "src/profiler/frame_path.h"

namespace korvane::ext::hooks {

inline constexpr uint32_t kActive = KVN_STATE_PROFILING | KVN_STATE_TRACING_STARTED;

// The engine's memory counters, read directly on the hooks' frame path.
struct EngineMemory {
  static void Read(uint64_t* usage, uint64_t* peak) {
    *usage = zend_memory_usage(0);
    *peak = kvn_memory_peak_usage();
  }
};

inline void BeginFrame(const kvn_call_info& info) { frames::Begin<EngineMemory>(info); }
inline void EndFrame(const kvn_call_info& info) { frames::End<EngineMemory>(info); }

// A frame records the call it stands for, so that only that call's end closes it.
inline void OwnTop(const kvn_call_info& info, const zend_execute_data* call) {
  if (!(info.flags & KVN_FRAME_NO_PROFILE) && kvn_prof.top != nullptr) kvn_prof.top->owner = call;
}

// Leaves the request by bailout, the profile's noop stop done.
[[noreturn]] void NoopStop();

// The cheap name of light mode, interned; false when the call runs without a frame.
bool LightName(zend_execute_data* execute_data, kvn_call_info* info);
// Light mode: opens the full frame of a call selected as timespan (false when it
// is not).
bool BeginLightTimespan(zend_execute_data* execute_data, const kvn_call_info& light,
                        kvn_call_info* info);
// Light mode's frame for a call not selected as timespan: only the name, so that
// selected callees get the right caller.
kvn_frame* PushBareFrame(const kvn_call_info& light);

inline void CallInternal(zend_execute_data* execute_data, zval* return_value) {
  if (kvn_old_zend_execute_internal != nullptr) {
    kvn_old_zend_execute_internal(execute_data, return_value);
  } else {
    execute_data->func->internal_function.handler(execute_data, return_value);
  }
}

}  // namespace korvane::ext::hooks
