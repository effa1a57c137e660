// Copyright korvane authors.
//
// The four engine hooks: user code, internal functions, file and string
// compilation, with light mode and the noop stop. The idle path of every hook is
// one test of the state word before the saved engine function; everything else is
// out of line. Nothing here may hold a C++ object with a destructor across a call
// into the engine: the engine leaves by longjmp on fatal errors and on the noop
// stop.

#include "src/profiler/engine_call_hooks.h"

#include <cstdlib>

#include "src/escape.h"
#include "src/profiler/engine_naming.h"
#include "src/profiler/engine_stack_guard.h"

namespace korvane::ext::hooks {

void NoopStop() {
  KORVANE_G(profiling_flags) &= ~KVN_FLAG_NOOP;
  _zend_bailout(const_cast<char*>("src/korvane"), 1378);
}

namespace {
bool IsAnonymousOrGenerator(const zend_function* f, const zend_class_entry* called) {
  return (called != nullptr && (called->ce_flags & ZEND_ACC_ANON_CLASS)) ||
         f->common.scope == zend_ce_generator;
}

}  // namespace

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

kvn_frame* PushBareFrame(const kvn_call_info& light) {
  kvn_frame* bare = kvn_frame_push();
  bare->bare = 1;
  bare->name = light.name;
  bare->length = light.length;
  bare->name_hash = HashBytes(light.name, light.length);
  return bare;
}

bool BeginLightTimespan(zend_execute_data* execute_data, const kvn_call_info& light,
                        kvn_call_info* info) {
  uint32_t selected = 0;
  compute_timespan(light.name, light.length, &selected);
  if (!(selected & KVN_FRAME_TIMESPAN)) return false;
  *info = kvn_describe_call(execute_data, KVN_FRAME_TIMESPAN);
  begin_profiling(*info);
  return true;
}

namespace {

// Runs one call in light mode: a full frame when selected as timespan, else a bare
// frame that only gives selected callees the right caller.
template <typename Run>
void RunLight(zend_execute_data* execute_data, Run run) {
  kvn_call_info light{};
  if (!LightName(execute_data, &light)) {
    run();
    return;
  }
  kvn_call_info info;
  if (BeginLightTimespan(execute_data, light, &info)) {
    run();
    if (info.name != nullptr) end_profiling(info);
    return;
  }
  kvn_frame* bare = PushBareFrame(light);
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

// Internal functions recurse on the C stack too (callbacks of array_map, usort,
// call_user_func...): the guard covers them like user calls.
__attribute__((noinline)) void CallInternalWithoutHooks(zend_execute_data* execute_data,
                                                        zval* return_value) {
  struct Call {
    zend_execute_data* execute_data;
    zval* return_value;
  } call{execute_data, return_value};
  stack::RunWithoutHooks(
      [](void* c) {
        auto* call = static_cast<Call*>(c);
        CallInternal(call->execute_data, call->return_value);
      },
      &call);
}

__attribute__((noinline)) void RunWithoutHook(zend_execute_data* execute_data) {
  stack::RunWithoutHooks(
      [](void* ex) { kvn_old_zend_execute(static_cast<zend_execute_data*>(ex)); }, execute_data);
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

__attribute__((noinline)) void GuardInternalNearEnd(zend_execute_data* execute_data,
                                                    zval* return_value, uintptr_t sp) {
  if (stack::Low(sp)) {
    CallInternalWithoutHooks(execute_data, return_value);
  } else {
    CallInternal(execute_data, return_value);
  }
}

}  // namespace
}  // namespace korvane::ext::hooks

namespace hooks = korvane::ext::hooks;
namespace stack = korvane::ext::stack;

void kvn_profiler_execute_ex(zend_execute_data* execute_data) {
  if (EXPECTED(!(KORVANE_G(state) & hooks::kActive))) {
    if (UNEXPECTED(stack::NearEnd()) &&
        stack::Low(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
      hooks::RunWithoutHook(execute_data);
      return;
    }
    kvn_old_zend_execute(execute_data);
    return;
  }
  if (UNEXPECTED(stack::NearEnd()) &&
      stack::Low(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
    hooks::RunWithoutHook(execute_data);
    return;
  }
  hooks::ExecuteActive(execute_data);
}

void kvn_profiler_execute_internal(zend_execute_data* execute_data, zval* return_value) {
  if (UNEXPECTED(stack::NearEnd()) &&
      stack::Low(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
    hooks::CallInternalWithoutHooks(execute_data, return_value);
    return;
  }
  if (EXPECTED(!(KORVANE_G(state) & KVN_STATE_PROFILING))) {
    hooks::CallInternal(execute_data, return_value);
    return;
  }
  hooks::ExecuteInternalActive(execute_data, return_value);
}

// Runs on every internal call, idle too: the stack pointer read without a frame
// of its own and the rare case out of line keep it to a few instructions.
void kvn_profiler_guard_internal(zend_execute_data* execute_data, zval* return_value) {
#if defined(__x86_64__)
  uintptr_t sp;
  __asm__("mov %%rsp, %0" : "=r"(sp));
#else
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
  if (UNEXPECTED(sp < stack::g_stack_guard)) {
    hooks::GuardInternalNearEnd(execute_data, return_value, sp);
    return;
  }
  hooks::CallInternal(execute_data, return_value);
}

zend_op_array* kvn_profiler_compile_file(zend_file_handle* file_handle, int type) {
  if (!hooks::ProfilesCompilation()) return kvn_old_zend_compile_file(file_handle, type);
  kvn_call_info info = hooks::CompileFrame("compile::", KVN_FH_FILENAME(file_handle));
  begin_profiling(info);
  zend_op_array* result = kvn_old_zend_compile_file(file_handle, type);
  end_profiling(info);
  return result;
}

zend_op_array* kvn_profiler_compile_string(KVN_COMPILE_STRING_ARGS) {
  if (!hooks::ProfilesCompilation()) return kvn_old_zend_compile_string(KVN_COMPILE_STRING_PASS);
  kvn_call_info info = hooks::CompileFrame("eval::", filename);
  begin_profiling(info);
  zend_op_array* result = kvn_old_zend_compile_string(KVN_COMPILE_STRING_PASS);
  end_profiling(info);
  return result;
}
