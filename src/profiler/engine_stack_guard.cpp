// Copyright korvane authors.
//
// The C-stack guard: where each stack of the request ends (the first thread's,
// each fiber's), and the spare stacks a call tree that nears the end runs on.

#include "src/profiler/engine_stack_guard.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "src/engine_hook_install.h"
#include "src/engine_log.h"
#include "src/profiler/profiler.h"

extern "C" {
extern void* __libc_stack_end;  // the C library's record of the first thread's stack
#if KVN_HAS_FIBERS
#include "zend_fibers.h"
#endif
#include "zend_observer.h"
}

namespace korvane::ext::stack {

uintptr_t g_stack_guard = 0;

namespace {

// Room left on the C stack below which calls run without the hooks in between,
// on a spare stack of their own (see RunWithoutHooks): half the stack, at least
// this much, so that a deep C recursion of the engine's own (serialising a deeply
// nested array, say) below the last hooked call still finds room.
constexpr uintptr_t kStackMargin = 256 * 1024;
uintptr_t StackMargin(uintptr_t size) { return size / 2 > kStackMargin ? size / 2 : kStackMargin; }

uintptr_t g_main_stack_guard = 0;
uintptr_t g_main_stack_size = 0;

struct ContextGuard {
  const void* context;
  uintptr_t guard;
};
ContextGuard* g_context_guards = nullptr;
uint32_t g_context_guard_count = 0, g_context_guard_capacity = 0;
const void* g_current_context = nullptr;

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

}  // namespace

__attribute__((noinline)) bool Low(uintptr_t sp) {
  if (g_stack_guard == UINTPTR_MAX) {
    MeasureFiberStack(sp);
    return false;
  }
  return sp < g_stack_guard;
}

// Near the end of the C stack the rest of this call tree runs without our hooks
// in between (the engine's own loop for user calls, the handlers directly for
// internal ones) and on a spare stack: the executor hooks' calls are not profiled
// there (the engine observers' are), but the worker does not crash where plain
// PHP would not. Another extension's executor stays in the chain.
__attribute__((noinline)) void RunWithoutHooks(void (*run)(void*), void* arg) {
  if ((KORVANE_G(state) & KVN_STATE_PROFILING) && !kvn_hooks_observing()) g_unrecorded_calls++;
  kvn_run_with_executors(kvn_old_zend_execute, kvn_old_zend_execute_internal, [run, arg] {
    if (!RunOnSpareStack(run, arg)) run(arg);
  });
}

void ModuleStartup() {
  g_main_stack_guard = g_stack_guard = MainStackGuard();
#if KVN_HAS_FIBERS
  zend_observer_fiber_switch_register(FiberSwitch);
#endif
}

void ModuleShutdown() {
  free(g_context_guards);
  g_context_guards = nullptr;
  g_context_guard_count = g_context_guard_capacity = 0;
  UnmapSpareStacks();
}

void RequestInit() {
#if KVN_HAS_FIBERS
  g_current_context = EG(main_fiber_context);
#endif
  g_stack_guard = g_main_stack_guard;
}

void RequestClean() {
  if (g_unrecorded_calls != 0) {
    KVN_LOG(korvane::ext::kLogDebug,
            "Stack guard: %" PRIu64
            " calls near the end of the C stack were not profiled, nor the calls they made",
            g_unrecorded_calls);
    g_unrecorded_calls = 0;
  }
  ReleaseSpareStackPages();
  g_context_guard_count = 0;
}

}  // namespace korvane::ext::stack
