// Copyright korvane authors.
//
// The same work as the executor hooks, split at the call. A late start gives the
// handlers to the functions that already ran idle.

#include "src/profiler/engine_observers.h"

#include <cstdlib>

#include "src/profiler/engine_call_hooks.h"
#include "src/profiler/engine_naming.h"

extern "C" {
#include "zend_observer.h"
}

namespace korvane::ext::observers {
namespace {

using hooks::BeginFrame;
using hooks::BeginLightTimespan;
using hooks::EndFrame;
using hooks::kActive;
using hooks::LightName;
using hooks::NoopStop;
using hooks::OwnTop;
using hooks::PushBareFrame;

// Page-cache and template checks under way, with their call (they need its result).
struct ObservedChecks {
  const zend_execute_data* call;
  kvn_call_checks checks;
};
ObservedChecks* g_observed_checks = nullptr;
uint32_t g_observed_checks_count = 0, g_observed_checks_capacity = 0;

void PushObservedChecks(const zend_execute_data* call, const kvn_call_checks& checks) {
  if (g_observed_checks_count == g_observed_checks_capacity) {
    uint32_t capacity = g_observed_checks_capacity ? g_observed_checks_capacity * 2 : 8;
    void* grown = realloc(g_observed_checks, capacity * sizeof(ObservedChecks));
    if (grown == nullptr) {
      if (checks.argument != nullptr) zend_string_release(checks.argument);
      return;  // the check is skipped, the call runs as ever
    }
    g_observed_checks = static_cast<ObservedChecks*>(grown);
    g_observed_checks_capacity = capacity;
  }
  g_observed_checks[g_observed_checks_count++] = {call, checks};
}

__attribute__((noinline)) void ObservedBegin(zend_execute_data* execute_data) {
  zend_function* f = execute_data->func;
  if (f->type == ZEND_INTERNAL_FUNCTION) {
    if (!(KORVANE_G(state) & KVN_STATE_PROFILING)) return;
    const uint32_t flags = KORVANE_G(profiling_flags);
    if (flags & KVN_FLAG_NOOP) NoopStop();
    if ((flags & KVN_FLAG_NO_BUILTINS) ||
        f == reinterpret_cast<const zend_function*>(&zend_pass_function)) {
      return;
    }
  } else {
    if (kvn_controller_may_apply(f)) {
      kvn_call_checks checks{KVN_CHECK_NONE, nullptr};
      if (KORVANE_G(controller_state) != KVN_CONTROLLER_BY_HAND)
        kvn_detect_controller(execute_data);
      kvn_checks_before(execute_data, &checks);
      if (checks.kind != KVN_CHECK_NONE) PushObservedChecks(execute_data, checks);
    }
    if (!(KORVANE_G(state) & KVN_STATE_PROFILING)) return;
    if (KORVANE_G(profiling_flags) & KVN_FLAG_NOOP) NoopStop();
  }
  if (KORVANE_G(state) & KVN_STATE_LIGHT) {
    kvn_call_info light{};
    if (!LightName(execute_data, &light)) return;
    kvn_call_info info;
    if (BeginLightTimespan(execute_data, light, &info)) {
      OwnTop(info, execute_data);
      return;
    }
    PushBareFrame(light)->owner = execute_data;
    return;
  }
  kvn_call_info info = korvane::ext::naming::Describe(execute_data, 0);
  BeginFrame(info);
  OwnTop(info, execute_data);
}

__attribute__((noinline)) void ObservedEnd(zend_execute_data* execute_data, zval* result) {
  if (kvn_prof.top != nullptr && kvn_prof.top->owner == execute_data) EndFrame(kvn_call_info{});
  for (uint32_t i = g_observed_checks_count; i-- > 0;) {
    if (g_observed_checks[i].call != execute_data) continue;
    kvn_call_checks checks = g_observed_checks[i].checks;
    g_observed_checks[i] = g_observed_checks[--g_observed_checks_count];
    kvn_checks_after(&checks, result);
    break;
  }
}

void ObserverBegin(zend_execute_data* execute_data) {
  if (EXPECTED(!(KORVANE_G(state) & kActive))) return;
  ObservedBegin(execute_data);
}

void ObserverEnd(zend_execute_data* execute_data, zval* result) {
  if (EXPECTED((kvn_prof.top == nullptr || kvn_prof.top->owner != execute_data) &&
               g_observed_checks_count == 0)) {
    return;
  }
  ObservedEnd(execute_data, result);
}

// The engine asks once per function and request. Outside a profile or trace a
// function gets no handlers (an idle request pays the engine's not-observed test
// alone), and a late start adds them to the functions and methods that already
// ran, all listed in the tables. Closures are listed nowhere: they always get the
// handlers, so that a profile that starts late sees them too.
zend_observer_fcall_handlers ObserverInit(zend_execute_data* execute_data) {
  if (!(KORVANE_G(state) & kActive) && !(execute_data->func->common.fn_flags & ZEND_ACC_CLOSURE)) {
    return zend_observer_fcall_handlers{nullptr, nullptr};
  }
  return zend_observer_fcall_handlers{ObserverBegin, ObserverEnd};
}

void ObserveFunction(zend_function* f) {
  if (f->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) return;
  if (!ZEND_MAP_PTR(f->common.run_time_cache)) return;
  void** cache = static_cast<void**>(RUN_TIME_CACHE(&f->common));
  // Not called yet this request: its first call asks ObserverInit.
  if (cache == nullptr || cache[zend_observer_fcall_op_array_extension] == nullptr) return;
  // Removing first keeps a handler from being entered twice.
  zend_observer_remove_begin_handler(f, ObserverBegin);
  zend_observer_add_begin_handler(f, ObserverBegin);
  zend_observer_remove_end_handler(f, ObserverEnd);
  zend_observer_add_end_handler(f, ObserverEnd);
}

// A late start: the functions and methods that ran idle this request get the
// handlers.
void ObserveFunctionsThatRan() {
  zval* entry;
  ZEND_HASH_FOREACH_VAL(EG(function_table), entry) {
    ObserveFunction(static_cast<zend_function*>(Z_PTR_P(entry)));
  }
  ZEND_HASH_FOREACH_END();
  zval* class_entry;
  ZEND_HASH_FOREACH_VAL(EG(class_table), class_entry) {
    auto* ce = static_cast<zend_class_entry*>(Z_PTR_P(class_entry));
    ZEND_HASH_FOREACH_VAL(&ce->function_table, entry) {
      ObserveFunction(static_cast<zend_function*>(Z_PTR_P(entry)));
    }
    ZEND_HASH_FOREACH_END();
  }
  ZEND_HASH_FOREACH_END();
}
bool g_observing = false;
uint32_t g_observed_request = 0;  // the request whose functions got the handlers
uint32_t g_request_number = 0;

}  // namespace

void Register() {
  g_observing = true;
  zend_observer_fcall_register(ObserverInit);
}

void Attach() {
  if (g_observing && g_observed_request != g_request_number &&
      EG(current_execute_data) != nullptr) {
    ObserveFunctionsThatRan();
  }
  g_observed_request = g_request_number;
}

void RequestInit() { g_request_number++; }

void RequestClean() {
  for (uint32_t i = 0; i < g_observed_checks_count; i++) {
    if (g_observed_checks[i].checks.argument != nullptr) {
      zend_string_release(g_observed_checks[i].checks.argument);
    }
  }
  g_observed_checks_count = 0;
}

void ModuleShutdown() {
  free(g_observed_checks);
  g_observed_checks = nullptr;
  g_observed_checks_count = g_observed_checks_capacity = 0;
}

}  // namespace korvane::ext::observers
