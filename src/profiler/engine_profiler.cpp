// Copyright korvane authors.
//
// The profiler's life cycle on the engine side: module start and shutdown, request
// start and end, attaching the hooks, and the start, stop and close of a profile,
// with the request's function-argument and template-name tables.

#include "src/profiler/engine_profiler.h"

#include <cstdlib>
#include <type_traits>

#include "src/engine_hook_install.h"
#include "src/engine_measure.h"
#include "src/profiler/engine_call_hooks.h"
#include "src/profiler/engine_naming.h"
#include "src/profiler/engine_observers.h"
#include "src/profiler/engine_stack_guard.h"
#include "src/profiler/engine_tables.h"
#include "src/profiler/fast_clock.h"

void kvn_profiler_register_test_functions();  // engine_testing.cpp

namespace {

// The core reads the state and flag words in the globals through pointers.
static_assert(std::is_same_v<decltype(zend_korvane_globals::state), uint32_t>);
static_assert(std::is_same_v<decltype(zend_korvane_globals::profiling_flags), uint32_t>);

HashTable* g_fn_args = nullptr;         // request: frame name -> kvn_fn_args*
HashTable* g_template_names = nullptr;  // request: compiled view -> template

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

void kvn_profiler_minit() {
  kvn_prof.state = &KORVANE_G(state);
  kvn_prof.flags = &KORVANE_G(profiling_flags);
  kvn_prof.profile_arena = &KORVANE_G(profile_heap);
  kvn_prof.frame_arena = &KORVANE_G(frame_heap);
  kvn_prof.memory = kvn_engine_memory;
  kvn_prof.handle_raw_id = KORVANE_G(handle_raw_hash);
  korvane::ext::stack::ModuleStartup();
  korvane::ext::FastClockInit();
  kvn_profiler_register_test_functions();
}

void kvn_profiler_observe() { korvane::ext::observers::Register(); }

void kvn_profiler_mshutdown() {
  kvn_alloc_heap_destroy(kvn_prof.profile_arena);
  kvn_builtin_tables_destroy();
  korvane::ext::stack::ModuleShutdown();
  korvane::ext::observers::ModuleShutdown();
}

void kvn_profiler_request_init() {
  korvane::ext::observers::RequestInit();
  if (g_fn_args == nullptr) g_fn_args = NewTable(8, FnArgsDtor);
  if (g_template_names == nullptr) g_template_names = NewTable(8, TemplateDtor);
  kvn_controller_request_reset();
  korvane::ext::stack::RequestInit();
  kvn_prof.handle_raw_id = KORVANE_G(handle_raw_hash);
}

void kvn_profiler_request_clean() {
  korvane::ext::stack::RequestClean();
  kvn_generator_table_destroy();
  kvn_profile_clean();
  kvn_name_cache_reset();  // its names lived in the profile arena
  FreeTable(&g_fn_args);
  FreeTable(&g_template_names);
  korvane::ext::observers::RequestClean();
  kvn_hooks_detach_executors();
}

void kvn_profiler_attach(bool internal_calls) {
  if (internal_calls) {
    kvn_hooks_attach_executors();
  } else {
    kvn_hooks_attach_user_executor();
  }
  korvane::ext::observers::Attach();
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
    korvane::ext::hooks::OwnTop(info, ex);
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
