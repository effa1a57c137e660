// Copyright korvane authors.
//
// The engine side of the profiler: the four engine hooks (user code, internal
// functions, file and string compilation) around the saved engine functions, light
// mode, the noop stop, call naming (`kvn_describe_call`), controller detection and
// the template-name table, the fiber-switch observer and the C-stack guard. The
// module wires them in at start-up (kvn_profiler_minit, kvn_profiler_extension_
// startup) and at request start and end (kvn_profiler_request_init / _clean). All
// of it runs on the request's thread; the process tables (ignored and no-CPU
// builtins) are written at start-up only.
#pragma once

#include "src/php_korvane.h"
#include "src/profiler/profiler.h"

// The hooks installed in place of the engine's; each always reaches the saved
// engine function (or the function's own handler when none was saved).
void kvn_profiler_execute_ex(zend_execute_data* execute_data);
void kvn_profiler_execute_internal(zend_execute_data* execute_data, zval* return_value);
// In place of the executor of internal functions under the engine observers (they
// do the profiling): only the stack guard. Where observers are registered the
// engine calls internal functions from code it runs itself through a frame more
// than plain PHP, so callback recursion needs the spare stack there too, idle or
// not.
void kvn_profiler_guard_internal(zend_execute_data* execute_data, zval* return_value);
zend_op_array* kvn_profiler_compile_file(zend_file_handle* file_handle, int type);
zend_op_array* kvn_profiler_compile_string(KVN_COMPILE_STRING_ARGS);

// Module start: points the core at the globals, registers the fiber observer,
// measures the C stack and (in test builds) registers the test functions.
void kvn_profiler_minit();
// Module shutdown: drops the process tables.
void kvn_profiler_mshutdown();
// Request start and end: the function-argument and template-name tables.
void kvn_profiler_request_init();
void kvn_profiler_request_clean();

// One configured argument of a function-argument entry.
struct kvn_fn_arg {
  int32_t position;  // > 0: from the start, < 0: from the end
  char* key;         // array key to print, or null
  size_t key_length;
};
struct kvn_fn_args {
  uint32_t count;
  kvn_fn_arg args[1];  // `count` entries
};
// Builds an entry (released by the function-argument table).
kvn_fn_args* kvn_fn_args_new(uint32_t count);
// The request's function-argument table (frame name -> kvn_fn_args*).
HashTable* kvn_fn_args_table();

// Call naming: the descriptor of an engine call frame.
kvn_call_info kvn_describe_call(zend_execute_data* execute_data, int64_t flags);
// Forgets the cached call names (their texts live in the profile's arena).
void kvn_name_cache_reset();
// Append one engine value / the configured arguments of a call to the name buffer.
void kvn_append_value(zval* value);
void kvn_append_fn_args(const kvn_fn_args* entry, zend_execute_data* execute_data);

// Controller detection.
zend_string* kvn_extract_controllername(zval* callable);
void kvn_set_controllername(zend_string* name);  // takes the string over
void kvn_detect_controller(zend_execute_data* execute_data);
// False for a function that no detection rule or check can match (remembered per
// request, so the common call skips the name comparisons). The remembered ones
// are direct-mapped by address and tested inline: the test runs on every call.
inline constexpr size_t KVN_PLAIN_FUNCTION_SLOTS = 512;
extern const zend_function* kvn_plain_functions[KVN_PLAIN_FUNCTION_SLOTS];
inline size_t kvn_plain_function_slot(const zend_function* function) {
  return (reinterpret_cast<uintptr_t>(function) >> 5) & (KVN_PLAIN_FUNCTION_SLOTS - 1);
}
bool kvn_controller_may_apply_slow(const zend_function* function);
inline bool kvn_controller_may_apply(const zend_function* function) {
  if (kvn_plain_functions[kvn_plain_function_slot(function)] == function) return false;
  return kvn_controller_may_apply_slow(function);
}
void kvn_controller_request_reset();
// The template-name table (compiled view -> template), created per request.
HashTable* kvn_template_names();
// Page-cache and template checks around a user call (state kept by the caller).
enum : uint8_t {
  KVN_CHECK_NONE = 0,
  KVN_CHECK_BLADE_COMPILED_PATH = 1,
  KVN_CHECK_DRUPAL_PAGE_CACHE = 2,
  KVN_CHECK_MAGENTO_PAGE_CACHE = 3,
};
struct kvn_call_checks {
  uint8_t kind;  // KVN_CHECK_*
  zend_string* argument;
};
void kvn_checks_before(zend_execute_data* execute_data, kvn_call_checks* checks);
void kvn_checks_after(kvn_call_checks* checks, zval* result);

// Name buffer helpers for the namers.
void kvn_name_reset();
void kvn_name_append(const char* text, size_t length);
void kvn_name_append_str(const char* text);
void kvn_name_append_uint(uint64_t value);
size_t kvn_name_length();
const char* kvn_name_data();
void kvn_name_truncate(size_t length);

// Registers the engine observers instead of the executor hooks (module start,
// where opcache's JIT is configured).
void kvn_profiler_observe();

// Attaches the hooks for the rest of the request: a profile start does (all calls),
// and so does a trace that starts (user calls, where controller detection lives:
// `internal_calls` false). Under the engine observers (opcache's JIT configured)
// it gives the observer handlers to the functions that already ran idle. Calls
// already under way are not seen to return, closures excepted: the frames a late
// start opens for them close when the profile stops.
void kvn_profiler_attach(bool internal_calls);

// Seams for the profile's life cycle (called by kvn_start, kvn_stop, kvn_close).
// Start: tables, "main()", late start and the frames of calls already under way.
void kvn_profiler_start(uint32_t flags, uint64_t threshold_us);
void kvn_profiler_stop();
void kvn_profiler_close();
