// Copyright korvane authors.
//
// The four engine hooks and what they share: light mode, the noop stop, the
// fiber-switch observer and the C-stack guard. The idle path of every hook is one
// test of the state word before the saved engine function; everything else is out
// of line. Nothing here may hold a C++ object with a destructor across a call into
// the engine: the engine leaves by longjmp on fatal errors and on the noop stop.

#include "src/profiler/engine_hooks.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "src/engine_hooks.h"
#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/escape.h"
#include "src/profiler/engine_naming.h"
#include "src/profiler/engine_tables.h"
#include "src/profiler/fast_clock.h"
#include "src/profiler/frame_path.h"

extern "C" {
extern void* __libc_stack_end;  // the C library's record of the first thread's stack
#if KVN_HAS_FIBERS
#include "zend_fibers.h"
#endif
#include "zend_observer.h"
}

void kvn_profiler_register_test_functions();  // engine_testing.cpp

namespace {

constexpr uint32_t kActive = KVN_STATE_PROFILING | KVN_STATE_TRACING_STARTED;
// Room left on the C stack below which calls run without the hooks in between,
// on a spare stack of their own (see RunWithoutHooks): half the stack, at least
// this much, so that a deep C recursion of the engine's own (serialising a deeply
// nested array, say) below the last hooked call still finds room.
constexpr uintptr_t kStackMargin = 256 * 1024;
uintptr_t StackMargin(uintptr_t size) { return size / 2 > kStackMargin ? size / 2 : kStackMargin; }

// Lowest stack address (plus margin) the hooks may recurse down to on the stack
// that runs now; 0 means unknown (no guard), UINTPTR_MAX means "measure me".
uintptr_t g_stack_guard = 0;
uintptr_t g_main_stack_guard = 0;
uintptr_t g_main_stack_size = 0;

struct ContextGuard {
  const void* context;
  uintptr_t guard;
};
ContextGuard* g_context_guards = nullptr;
uint32_t g_context_guard_count = 0, g_context_guard_capacity = 0;
const void* g_current_context = nullptr;

HashTable* g_fn_args = nullptr;         // request: frame name -> kvn_fn_args*
HashTable* g_template_names = nullptr;  // request: compiled view -> template

// The core reads the state and flag words in the globals through pointers.
static_assert(std::is_same_v<decltype(zend_korvane_globals::state), uint32_t>);
static_assert(std::is_same_v<decltype(zend_korvane_globals::profiling_flags), uint32_t>);

// The engine's memory counters, read directly on the hooks' frame path.
struct EngineMemory {
  static void Read(uint64_t* usage, uint64_t* peak) {
    *usage = zend_memory_usage(0);
    *peak = kvn_memory_peak_usage();
  }
};

inline void BeginFrame(const kvn_call_info& info) {
  korvane::ext::frames::Begin<EngineMemory>(info);
}
inline void EndFrame(const kvn_call_info& info) { korvane::ext::frames::End<EngineMemory>(info); }

// The stack of the process's first thread, as pthread_getattr_np reports it, but
// without reading the whole memory map: the stack's mapping ends just above the
// program's file name (the first thing the kernel puts on it), reaches down by the
// stack limit, and is in use from the C library's recorded stack end down.
bool FirstThreadStack(uintptr_t* low, size_t* size) {
  if (getpid() != gettid()) return false;
  const auto* file = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct rlimit limit;
  if (file == nullptr || getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return false;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t mapping_end =
      (reinterpret_cast<uintptr_t>(file) + strlen(file) + 1 + page - 1) & ~(page - 1);
  const uintptr_t used_end =
      (reinterpret_cast<uintptr_t>(__libc_stack_end) + page - 1) & ~(page - 1);
  const uintptr_t limit_bytes = static_cast<uintptr_t>(limit.rlim_cur) & ~(page - 1);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (used_end > mapping_end || limit_bytes >= mapping_end || here >= used_end ||
      here < mapping_end - limit_bytes) {
    return false;
  }
  *low = mapping_end - limit_bytes;
  *size = used_end - *low;
  return true;
}

uintptr_t MainStackGuard() {
  uintptr_t low = 0;
  size_t size = 0;
  if (!FirstThreadStack(&low, &size)) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* start = nullptr;
    int rc = pthread_attr_getstack(&attr, &start, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    low = reinterpret_cast<uintptr_t>(start);
  }
  if (low == 0 || size <= 2 * kStackMargin) return 0;
  g_main_stack_size = size;
  return low + StackMargin(size);
}

void* ContextGuardSlot(const void* context, bool create) {
  for (uint32_t i = 0; i < g_context_guard_count; i++) {
    if (g_context_guards[i].context == context) return &g_context_guards[i];
  }
  if (!create) return nullptr;
  if (g_context_guard_count == g_context_guard_capacity) {
    uint32_t capacity = g_context_guard_capacity ? g_context_guard_capacity * 2 : 16;
    void* grown = realloc(g_context_guards, capacity * sizeof(ContextGuard));
    if (grown == nullptr) return nullptr;
    g_context_guards = static_cast<ContextGuard*>(grown);
    g_context_guard_capacity = capacity;
  }
  g_context_guards[g_context_guard_count] = {context, UINTPTR_MAX};
  return &g_context_guards[g_context_guard_count++];
}

void DropContextGuard(const void* context) {
  for (uint32_t i = 0; i < g_context_guard_count; i++) {
    if (g_context_guards[i].context == context) {
      g_context_guards[i] = g_context_guards[--g_context_guard_count];
      return;
    }
  }
}

#if KVN_HAS_FIBERS
// Each fiber keeps its own open frames: a switch parks the frames of the fiber that
// leaves and brings back those of the one that resumes, so no cost lands on an edge
// of the other stack.
void FiberSwitch(zend_fiber_context* from, zend_fiber_context* to) {
  const bool finished = from->status == ZEND_FIBER_STATUS_DEAD;
  kvn_profile_fiber_switch(from, to, finished);
  if (finished) DropContextGuard(from);
  g_current_context = to;
  if (to == EG(main_fiber_context)) {
    g_stack_guard = g_main_stack_guard;
  } else if (auto* slot = static_cast<ContextGuard*>(ContextGuardSlot(to, true))) {
    g_stack_guard = slot->guard;
  } else {
    g_stack_guard = 0;
  }
}

// The first hooked call on a fiber's stack measures it: fiber stacks are
// fiber.stack_size bytes and the first call runs near their top.
void MeasureFiberStack(uintptr_t sp) {
  auto* slot = static_cast<ContextGuard*>(ContextGuardSlot(g_current_context, true));
  const uintptr_t size = static_cast<uintptr_t>(EG(fiber_stack_size));
  uintptr_t guard = 0;
  if (size > 2 * kStackMargin && sp > size) guard = sp - size + StackMargin(size);
  if (slot != nullptr) slot->guard = guard;
  g_stack_guard = guard;
}
#else
void MeasureFiberStack(uintptr_t) { g_stack_guard = 0; }
#endif

// Calls of a profile that ran past the stack guard this request (each with every
// call it made, which no hook saw).
uint64_t g_unrecorded_calls = 0;

// Spare stacks. The calls above the guard took more stack than plain PHP takes for
// them (the hooks' frames, and an engine frame for each user call, which plain PHP
// runs in one loop), so the rest of the call tree, run unhooked, gets a fresh stack
// at least as large as the one it leaves: it then has at least the room plain PHP
// would have had for it, and a script plain PHP completes completes here too. The
// stacks are mapped on first use, reused, and their pages given back at request end.
struct SpareStack {
  char* low;  // above the guard page
  size_t size;
  bool busy;  // a call runs on it (or a fiber it started is parked there)
  bool used;  // this request
};
constexpr uint32_t kMaxSpareStacks = 8;  // more than one only with fibers parked on them
constexpr size_t kMaxSpareStackSize = size_t{512} << 20;
SpareStack g_spare_stacks[kMaxSpareStacks];
uint32_t g_spare_stack_count = 0;

size_t SpareStackSize() {
  size_t size = g_main_stack_size;
#if KVN_HAS_FIBERS
  if (EG(fiber_stack_size) > 0 && static_cast<size_t>(EG(fiber_stack_size)) > size) {
    size = static_cast<size_t>(EG(fiber_stack_size));
  }
#endif
  return size < kMaxSpareStackSize ? size : kMaxSpareStackSize;
}

SpareStack* AcquireSpareStack() {
  const size_t size = SpareStackSize();
  if (size == 0) return nullptr;
  for (uint32_t i = 0; i < g_spare_stack_count; i++) {
    SpareStack& spare = g_spare_stacks[i];
    if (!spare.busy && spare.size >= size) {
      spare.busy = spare.used = true;
      return &spare;
    }
  }
  if (g_spare_stack_count == kMaxSpareStacks) return nullptr;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  mprotect(mapped, page, PROT_NONE);  // an overflow faults instead of writing below
  SpareStack& spare = g_spare_stacks[g_spare_stack_count++];
  spare = {static_cast<char*>(mapped) + page, size, true, true};
  return &spare;
}

void ReleaseSpareStackPages() {
  for (uint32_t i = 0; i < g_spare_stack_count; i++) {
    SpareStack& spare = g_spare_stacks[i];
    if (spare.used && !spare.busy) madvise(spare.low, spare.size, MADV_DONTNEED);
    spare.used = false;
  }
}

void UnmapSpareStacks() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (uint32_t i = 0; i < g_spare_stack_count; i++) {
    munmap(g_spare_stacks[i].low - page, g_spare_stacks[i].size + page);
  }
  g_spare_stack_count = 0;
}

struct SpareCall {
  void (*run)(void*);
  void* arg;
  bool bailed;
};
SpareCall* g_spare_call = nullptr;

// Runs on the spare stack; a bailout is caught here and raised again on the stack
// that called, as the engine's jump buffers live there.
void SpareStackEntry() {
  SpareCall* call = g_spare_call;
  zend_try { call->run(call->arg); }
  zend_catch { call->bailed = true; }
  zend_end_try();
}

// Apart from its caller, which the compiler would otherwise treat as returning twice.
__attribute__((noinline)) bool MakeSpareContext(ucontext_t* callee, ucontext_t* caller,
                                                const SpareStack& spare) {
  if (getcontext(callee) != 0) return false;
  callee->uc_stack.ss_sp = spare.low;
  callee->uc_stack.ss_size = spare.size;
  callee->uc_link = caller;
  makecontext(callee, SpareStackEntry, 0);
  return true;
}

// False when no spare stack could be had (the call did not run).
__attribute__((noinline)) bool RunOnSpareStack(void (*run)(void*), void* arg) {
  SpareStack* spare = AcquireSpareStack();
  if (spare == nullptr) return false;
  ucontext_t caller, callee;
  if (!MakeSpareContext(&callee, &caller, *spare)) {
    spare->busy = false;
    return false;
  }
  SpareCall call{run, arg, false};
  g_spare_call = &call;
  const uintptr_t saved_guard = g_stack_guard;
  g_stack_guard = reinterpret_cast<uintptr_t>(spare->low) + StackMargin(spare->size);
#ifdef ZEND_CHECK_STACK_LIMIT
  void* saved_base = EG(stack_base);
  void* saved_limit = EG(stack_limit);
  EG(stack_base) = spare->low + spare->size;
  EG(stack_limit) = spare->low + EG(reserved_stack_size);
#endif
  swapcontext(&caller, &callee);
#ifdef ZEND_CHECK_STACK_LIMIT
  EG(stack_base) = saved_base;
  EG(stack_limit) = saved_limit;
#endif
  g_stack_guard = saved_guard;
  spare->busy = false;
  if (call.bailed) zend_bailout();
  return true;
}

// Near the end of the C stack the rest of this call tree runs without our hooks
// in between (the engine's own loop for user calls, the handlers directly for
// internal ones) and on a spare stack: the executor hooks' calls are not profiled
// there (the engine observers' are), but the worker does not crash where plain
// PHP would not. Another extension's executor stays in the chain.
template <typename Run>
__attribute__((noinline)) void RunWithoutHooks(Run run) {
  if ((KORVANE_G(state) & KVN_STATE_PROFILING) && !kvn_hooks_observing()) g_unrecorded_calls++;
  auto* saved_ex = zend_execute_ex;
  auto* saved_internal = zend_execute_internal;
  zend_execute_ex = kvn_old_zend_execute;
  zend_execute_internal = kvn_old_zend_execute_internal;
  zend_try {
    if (!RunOnSpareStack([](void* r) { (*static_cast<Run*>(r))(); }, &run)) run();
  }
  zend_catch {
    zend_execute_ex = saved_ex;
    zend_execute_internal = saved_internal;
    zend_bailout();
  }
  zend_end_try();
  zend_execute_ex = saved_ex;
  zend_execute_internal = saved_internal;
}

__attribute__((noinline)) void RunWithoutHook(zend_execute_data* execute_data) {
  RunWithoutHooks([execute_data] { kvn_old_zend_execute(execute_data); });
}

// True when the call should skip the hook because the stack is nearly used up.
__attribute__((noinline)) bool StackLow(uintptr_t sp) {
  if (g_stack_guard == UINTPTR_MAX) {
    MeasureFiberStack(sp);
    return false;
  }
  return sp < g_stack_guard;
}

inline bool StackNearEnd() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_stack_guard;
}

[[noreturn]] void NoopStop() {
  KORVANE_G(profiling_flags) &= ~KVN_FLAG_NOOP;
  _zend_bailout(const_cast<char*>("src/korvane"), 1378);
}

bool IsAnonymousOrGenerator(const zend_function* f, const zend_class_entry* called) {
  return (called != nullptr && (called->ce_flags & ZEND_ACC_ANON_CLASS)) ||
         f->common.scope == zend_ce_generator;
}

// The cheap name of light mode, interned; false when the call runs without a frame.
bool LightName(zend_execute_data* execute_data, kvn_call_info* info) {
  zend_function* f = execute_data->func;
  kvn_name_reset();
  if (f->common.function_name == nullptr) {
    kvn_name_append_str("run_init::");
    char* path = kvn_short_path(f->type != ZEND_INTERNAL_FUNCTION && f->op_array.filename
                                    ? ZSTR_VAL(f->op_array.filename)
                                    : "");
    if (path != nullptr) {
      kvn_name_append_str(path);
      free(path);
    }
  } else if (f->common.scope != nullptr) {
    if (IsAnonymousOrGenerator(f, zend_get_called_scope(execute_data))) return false;
    kvn_name_append(ZSTR_VAL(f->common.scope->name), ZSTR_LEN(f->common.scope->name));
    kvn_name_append("::", 2);
    kvn_name_append(ZSTR_VAL(f->common.function_name), ZSTR_LEN(f->common.function_name));
  } else {
    kvn_name_append(ZSTR_VAL(f->common.function_name), ZSTR_LEN(f->common.function_name));
  }
  info->length = kvn_name_length();
  info->name = kvn_intern_name(kvn_name_data(), info->length, &info->hash);
  info->id = 0;
  info->flags = 0;
  return true;
}

// Runs one call in light mode: a full frame when selected as timespan, else a bare
// frame that only gives selected callees the right caller.
template <typename Run>
void RunLight(zend_execute_data* execute_data, Run run) {
  kvn_call_info light{};
  if (!LightName(execute_data, &light)) {
    run();
    return;
  }
  uint32_t selected = 0;
  compute_timespan(light.name, light.length, &selected);
  if (selected & KVN_FRAME_TIMESPAN) {
    kvn_call_info info = kvn_describe_call(execute_data, KVN_FRAME_TIMESPAN);
    begin_profiling(info);
    run();
    if (info.name != nullptr) end_profiling(info);
    return;
  }
  kvn_frame* bare = kvn_frame_push();
  bare->bare = 1;
  bare->name = light.name;
  bare->length = light.length;
  bare->name_hash = korvane::ext::HashBytes(light.name, light.length);
  run();
  if ((KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE) && kvn_prof.top == bare) kvn_frame_pop();
}

__attribute__((noinline)) void ExecuteActive(zend_execute_data* execute_data) {
  kvn_call_checks checks{KVN_CHECK_NONE, nullptr};
  if (execute_data->func != nullptr && kvn_controller_may_apply(execute_data->func)) {
    if (KORVANE_G(controller_state) != KVN_CONTROLLER_BY_HAND) kvn_detect_controller(execute_data);
    kvn_checks_before(execute_data, &checks);
  }
  zval* result = execute_data->return_value;  // the frame is gone after the call

  if (!(KORVANE_G(state) & KVN_STATE_PROFILING)) {
    kvn_old_zend_execute(execute_data);
  } else if (KORVANE_G(profiling_flags) & KVN_FLAG_NOOP) {
    if (checks.argument != nullptr) zend_string_release(checks.argument);
    NoopStop();
  } else if (KORVANE_G(state) & KVN_STATE_LIGHT) {
    RunLight(execute_data, [execute_data] { kvn_old_zend_execute(execute_data); });
  } else {
    kvn_call_info info = korvane::ext::naming::Describe(execute_data, 0);
    BeginFrame(info);
    kvn_old_zend_execute(execute_data);
    // A generator resumed at a call of another generator asks to stay open; left
    // open past its own return it would become the caller of every later call of
    // the script, so the hook closes its frame when the call returns.
    info.flags &= ~KVN_FRAME_LEAVE_OPEN;
    if (info.name != nullptr) EndFrame(info);
  }
  if (checks.kind != KVN_CHECK_NONE) kvn_checks_after(&checks, result);
}

void CallInternal(zend_execute_data* execute_data, zval* return_value) {
  if (kvn_old_zend_execute_internal != nullptr) {
    kvn_old_zend_execute_internal(execute_data, return_value);
  } else {
    execute_data->func->internal_function.handler(execute_data, return_value);
  }
}

// Internal functions recurse on the C stack too (callbacks of array_map, usort,
// call_user_func...): the guard covers them like user calls.
__attribute__((noinline)) void CallInternalWithoutHooks(zend_execute_data* execute_data,
                                                        zval* return_value) {
  RunWithoutHooks([=] { CallInternal(execute_data, return_value); });
}

__attribute__((noinline)) void ExecuteInternalActive(zend_execute_data* execute_data,
                                                     zval* return_value) {
  const uint32_t flags = KORVANE_G(profiling_flags);
  if (flags & KVN_FLAG_NOOP) NoopStop();
  if ((flags & KVN_FLAG_NO_BUILTINS) ||
      execute_data->func == reinterpret_cast<const zend_function*>(&zend_pass_function)) {
    CallInternal(execute_data, return_value);
    return;
  }
  if (KORVANE_G(state) & KVN_STATE_LIGHT) {
    RunLight(execute_data, [=] { CallInternal(execute_data, return_value); });
    return;
  }
  kvn_call_info info = korvane::ext::naming::Describe(execute_data, 0);
  BeginFrame(info);
  CallInternal(execute_data, return_value);
  if (info.name != nullptr) EndFrame(info);
}

// Engine observers (where opcache's JIT is configured): the engine tells of each
// call's start and end, and the JIT keeps running. The same work as the executor
// hooks, split at the call; a frame records the call it stands for (its owner),
// so only that call's end closes it.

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

inline void OwnTop(const kvn_call_info& info, const zend_execute_data* call) {
  if (!(info.flags & KVN_FRAME_NO_PROFILE) && kvn_prof.top != nullptr) kvn_prof.top->owner = call;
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
      if (KORVANE_G(controller_state) != KVN_CONTROLLER_BY_HAND) kvn_detect_controller(execute_data);
      kvn_checks_before(execute_data, &checks);
      if (checks.kind != KVN_CHECK_NONE) PushObservedChecks(execute_data, checks);
    }
    if (!(KORVANE_G(state) & KVN_STATE_PROFILING)) return;
    if (KORVANE_G(profiling_flags) & KVN_FLAG_NOOP) NoopStop();
  }
  if (KORVANE_G(state) & KVN_STATE_LIGHT) {
    kvn_call_info light{};
    if (!LightName(execute_data, &light)) return;
    uint32_t selected = 0;
    compute_timespan(light.name, light.length, &selected);
    if (selected & KVN_FRAME_TIMESPAN) {
      kvn_call_info info = kvn_describe_call(execute_data, KVN_FRAME_TIMESPAN);
      begin_profiling(info);
      OwnTop(info, execute_data);
      return;
    }
    kvn_frame* bare = kvn_frame_push();
    bare->bare = 1;
    bare->name = light.name;
    bare->length = light.length;
    bare->name_hash = korvane::ext::HashBytes(light.name, light.length);
    bare->owner = execute_data;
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

bool ProfilesCompilation() {
  return (KORVANE_G(state) & KVN_STATE_PROFILING) &&
         !(KORVANE_G(state) & KVN_STATE_EXTENDED_SAMPLE);
}

kvn_call_info CompileFrame(const char* prefix, const char* filename) {
  kvn_name_reset();
  kvn_name_append_str(prefix);
  char* path = kvn_short_path(filename != nullptr ? filename : "");
  if (path != nullptr) {
    kvn_name_append_str(path);
    free(path);
  }
  kvn_call_info info{};
  info.length = kvn_name_length();
  info.name = kvn_intern_name(kvn_name_data(), info.length, &info.hash);
  info.id = zend_inline_hash_func(info.name, info.length);
  uint32_t flags = 0;
  compute_timespan(info.name, info.length, &flags);
  info.flags = flags;
  return info;
}

void FnArgsDtor(zval* value) {
  auto* entry = static_cast<kvn_fn_args*>(Z_PTR_P(value));
  for (uint32_t i = 0; i < entry->count; i++) free(entry->args[i].key);
  free(entry);
}

void TemplateDtor(zval* value) { zend_string_release(Z_STR_P(value)); }

HashTable* NewTable(uint32_t size, dtor_func_t dtor) {
  auto* table = static_cast<HashTable*>(emalloc(sizeof(HashTable)));
  zend_hash_init(table, size, nullptr, dtor, 0);
  return table;
}

void FreeTable(HashTable** table) {
  if (*table == nullptr) return;
  zend_hash_destroy(*table);
  efree(*table);
  *table = nullptr;
}

}  // namespace

void kvn_profiler_execute_ex(zend_execute_data* execute_data) {
  if (EXPECTED(!(KORVANE_G(state) & kActive))) {
    if (UNEXPECTED(StackNearEnd()) &&
        StackLow(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
      RunWithoutHook(execute_data);
      return;
    }
    kvn_old_zend_execute(execute_data);
    return;
  }
  if (UNEXPECTED(StackNearEnd()) &&
      StackLow(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
    RunWithoutHook(execute_data);
    return;
  }
  ExecuteActive(execute_data);
}

void kvn_profiler_execute_internal(zend_execute_data* execute_data, zval* return_value) {
  if (UNEXPECTED(StackNearEnd()) &&
      StackLow(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
    CallInternalWithoutHooks(execute_data, return_value);
    return;
  }
  if (EXPECTED(!(KORVANE_G(state) & KVN_STATE_PROFILING))) {
    CallInternal(execute_data, return_value);
    return;
  }
  ExecuteInternalActive(execute_data, return_value);
}

namespace {
__attribute__((noinline)) void GuardInternalNearEnd(zend_execute_data* execute_data,
                                                    zval* return_value, uintptr_t sp) {
  if (StackLow(sp)) {
    CallInternalWithoutHooks(execute_data, return_value);
  } else {
    CallInternal(execute_data, return_value);
  }
}
}  // namespace

// Runs on every internal call, idle too: the stack pointer read without a frame
// of its own and the rare case out of line keep it to a few instructions.
void kvn_profiler_guard_internal(zend_execute_data* execute_data, zval* return_value) {
#if defined(__x86_64__)
  uintptr_t sp;
  __asm__("mov %%rsp, %0" : "=r"(sp));
#else
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
  if (UNEXPECTED(sp < g_stack_guard)) {
    GuardInternalNearEnd(execute_data, return_value, sp);
    return;
  }
  CallInternal(execute_data, return_value);
}

zend_op_array* kvn_profiler_compile_file(zend_file_handle* file_handle, int type) {
  if (!ProfilesCompilation()) return kvn_old_zend_compile_file(file_handle, type);
  kvn_call_info info = CompileFrame("compile::", KVN_FH_FILENAME(file_handle));
  begin_profiling(info);
  zend_op_array* result = kvn_old_zend_compile_file(file_handle, type);
  end_profiling(info);
  return result;
}

zend_op_array* kvn_profiler_compile_string(KVN_COMPILE_STRING_ARGS) {
  if (!ProfilesCompilation()) return kvn_old_zend_compile_string(KVN_COMPILE_STRING_PASS);
  kvn_call_info info = CompileFrame("eval::", filename);
  begin_profiling(info);
  zend_op_array* result = kvn_old_zend_compile_string(KVN_COMPILE_STRING_PASS);
  end_profiling(info);
  return result;
}

void kvn_profiler_minit() {
  kvn_prof.state = &KORVANE_G(state);
  kvn_prof.flags = &KORVANE_G(profiling_flags);
  kvn_prof.profile_arena = &KORVANE_G(profile_heap);
  kvn_prof.frame_arena = &KORVANE_G(frame_heap);
  kvn_prof.memory = kvn_engine_memory;
  kvn_prof.handle_raw_id = KORVANE_G(handle_raw_hash);
  g_main_stack_guard = g_stack_guard = MainStackGuard();
  korvane::ext::FastClockInit();
#if KVN_HAS_FIBERS
  zend_observer_fiber_switch_register(FiberSwitch);
#endif
  kvn_profiler_register_test_functions();
}

void kvn_profiler_observe() {
  g_observing = true;
  zend_observer_fcall_register(ObserverInit);
}

void kvn_profiler_mshutdown() {
  kvn_alloc_heap_destroy(kvn_prof.profile_arena);
  kvn_builtin_tables_destroy();
  free(g_context_guards);
  g_context_guards = nullptr;
  UnmapSpareStacks();
  free(g_observed_checks);
  g_observed_checks = nullptr;
  g_observed_checks_count = g_observed_checks_capacity = 0;
  g_context_guard_count = g_context_guard_capacity = 0;
}

void kvn_profiler_request_init() {
  g_request_number++;
  if (g_fn_args == nullptr) g_fn_args = NewTable(8, FnArgsDtor);
  if (g_template_names == nullptr) g_template_names = NewTable(8, TemplateDtor);
  kvn_controller_request_reset();
#if KVN_HAS_FIBERS
  g_current_context = EG(main_fiber_context);
#endif
  g_stack_guard = g_main_stack_guard;
  kvn_prof.handle_raw_id = KORVANE_G(handle_raw_hash);
}

void kvn_profiler_request_clean() {
  if (g_unrecorded_calls != 0) {
    KVN_LOG(korvane::ext::kLogDebug,
            "Stack guard: %" PRIu64
            " calls near the end of the C stack were not profiled, nor the calls they made",
            g_unrecorded_calls);
    g_unrecorded_calls = 0;
  }
  ReleaseSpareStackPages();
  kvn_generator_table_destroy();
  kvn_profile_clean();
  kvn_name_cache_reset();  // its names lived in the profile arena
  FreeTable(&g_fn_args);
  FreeTable(&g_template_names);
  g_context_guard_count = 0;
  for (uint32_t i = 0; i < g_observed_checks_count; i++) {
    if (g_observed_checks[i].checks.argument != nullptr) {
      zend_string_release(g_observed_checks[i].checks.argument);
    }
  }
  g_observed_checks_count = 0;
  kvn_hooks_detach_executors();
}

void kvn_profiler_attach(bool internal_calls) {
  if (internal_calls) {
    kvn_hooks_attach_executors();
  } else {
    kvn_hooks_attach_user_executor();
  }
  if (g_observing && g_observed_request != g_request_number && EG(current_execute_data) != nullptr) {
    ObserveFunctionsThatRan();
  }
  g_observed_request = g_request_number;
}

void kvn_profiler_start(uint32_t flags, uint64_t threshold_us) {
  kvn_builtin_tables_build();
  kvn_profiler_attach(true);
  kvn_name_cache_reset();
  kvn_profile_start(flags, threshold_us, KORVANE_G(request_start).wall);
  // A start from a running script: open a frame for every call already under way.
  // An internal function that starts the profile gets none: its hook did not open
  // a frame on entry, so nothing would close it.
  zend_execute_data* current = EG(current_execute_data);
  if (current == nullptr || current->prev_execute_data == nullptr) return;
  if (current->func != nullptr && current->func->type == ZEND_INTERNAL_FUNCTION) {
    current = current->prev_execute_data;
  }
  uint32_t depth = 0;
  for (zend_execute_data* ex = current; ex != nullptr; ex = ex->prev_execute_data) depth++;
  auto** chain = static_cast<zend_execute_data**>(emalloc(depth * sizeof(zend_execute_data*)));
  uint32_t n = 0;
  for (zend_execute_data* ex = current; ex != nullptr; ex = ex->prev_execute_data) chain[n++] = ex;
  while (n > 0) {
    zend_execute_data* ex = chain[--n];
    if (ex->func == nullptr) continue;
    // Observed calls under way end through the observer, which closes their frames.
    kvn_call_info info = kvn_describe_call(ex, 0);
    begin_profiling(info);
    OwnTop(info, ex);
  }
  efree(chain);
}

void kvn_profiler_stop() { kvn_profile_stop(); }

void kvn_profiler_close() {
  kvn_profile_close();
  kvn_name_cache_reset();
  kvn_generator_table_destroy();
}

kvn_fn_args* kvn_fn_args_new(uint32_t count) {
  size_t size = sizeof(kvn_fn_args) + (count > 0 ? count - 1 : 0) * sizeof(kvn_fn_arg);
  auto* entry = static_cast<kvn_fn_args*>(calloc(1, size));
  if (entry != nullptr) entry->count = count;
  return entry;
}

HashTable* kvn_fn_args_table() { return g_fn_args; }
HashTable* kvn_template_names() { return g_template_names; }
