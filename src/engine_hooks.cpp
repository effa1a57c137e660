// Copyright korvane authors.

#include "src/engine_hooks.h"

#include <cstdlib>
#include <cstring>

#include "src/engine_log.h"
#include "src/escape.h"
#include "src/profiler/engine_hooks.h"

zend_op_array *(*kvn_old_zend_compile_file)(zend_file_handle *file_handle, int type) = nullptr;
zend_op_array *(*kvn_old_zend_compile_string)(KVN_COMPILE_STRING_ARGS) = nullptr;
void (*kvn_old_zend_execute_internal)(zend_execute_data *execute_data,
                                      zval *return_value) = nullptr;
void (*kvn_old_zend_execute)(zend_execute_data *execute_data) = nullptr;
kvn_post_startup_t kvn_old_zend_post_startup = nullptr;

namespace {

bool g_installed = false;
bool g_outer_installed = false;
zend_op_array *(*g_outer_saved_compile_file)(zend_file_handle *file_handle, int type) = nullptr;
zend_op_array *(*g_outer_saved_compile_string)(KVN_COMPILE_STRING_ARGS) = nullptr;
bool g_user_attached = false;      // the executor of user code
bool g_internal_attached = false;  // the executor of internal functions
bool g_executors_always = false;   // the executors stay attached in every request
bool g_observing = false;         // engine observers stand in for the executors

// Stand-ins for the request hooks while opcache preloads: the engine calls the
// hooks it collected before post-start-up without checking them for null.
PHP_RINIT_FUNCTION(korvane_noop) { return SUCCESS; }
PHP_RSHUTDOWN_FUNCTION(korvane_noop) { return SUCCESS; }

// A setting from php.ini or -d, read before its owner registered it.
bool DirectiveIs(const char *name, const char *const *values) {
  zval *value = cfg_get_entry(name, strlen(name));
  if (value == nullptr || Z_TYPE_P(value) != IS_STRING) return false;
  for (; *values != nullptr; values++) {
    if (strcasecmp(Z_STRVAL_P(value), *values) == 0) return true;
  }
  return false;
}

// Whether a size setting from php.ini or -d is above zero ("64M" is).
bool DirectivePositive(const char *name) {
  zval *value = cfg_get_entry(name, strlen(name));
  return value != nullptr && Z_TYPE_P(value) == IS_STRING && strtoll(Z_STRVAL_P(value), nullptr, 10) > 0;
}

// The compiler and opcache's optimizer pick call instructions by the executors in
// place: with the engine's own, calls of known functions skip every executor hook
// for good, also in later requests that reuse the cached code. Code compiled while
// ours are in place asks at each call, which costs an idle request next to nothing
// and lets a profile that attaches later see every call.
template <typename Compile>
zend_op_array *CompileForHooks(Compile compile) {
  if (g_internal_attached || g_observing) return compile();
  auto *saved_ex = zend_execute_ex;
  auto *saved_internal = zend_execute_internal;
  zend_execute_ex = kvn_profiler_execute_ex;
  zend_execute_internal = kvn_profiler_execute_internal;
  zend_op_array *result = nullptr;
  zend_try { result = compile(); }
  zend_catch {
    zend_execute_ex = saved_ex;
    zend_execute_internal = saved_internal;
    zend_bailout();
  }
  zend_end_try();
  zend_execute_ex = saved_ex;
  zend_execute_internal = saved_internal;
  return result;
}

zend_op_array *CompileFileForHooks(zend_file_handle *file_handle, int type) {
  return CompileForHooks([=] { return g_outer_saved_compile_file(file_handle, type); });
}

zend_op_array *CompileStringForHooks(KVN_COMPILE_STRING_ARGS) {
  return CompileForHooks([=] { return g_outer_saved_compile_string(KVN_COMPILE_STRING_PASS); });
}

}  // namespace

bool kvn_jit_configured() {
  bool opcache = false;
  for (zend_llist_element *e = zend_extensions.head; e != nullptr; e = e->next) {
    auto *extension = reinterpret_cast<zend_extension *>(e->data);
    if (korvane::ext::ContainsIgnoreCase(extension->name, "opcache")) opcache = true;
  }
  // A JIT buffer lets the JIT be switched on at run time, so only "disable" counts.
  static const char *const kOff[] = {"disable", nullptr};
  return opcache && DirectivePositive("opcache.jit_buffer_size") && !DirectiveIs("opcache.jit", kOff);
}

void kvn_hooks_install() {
  if (g_installed) return;
  kvn_old_zend_compile_file = zend_compile_file;
  kvn_old_zend_compile_string = zend_compile_string;
  kvn_old_zend_execute_internal = zend_execute_internal;
  kvn_old_zend_execute = zend_execute_ex;
  zend_compile_file = kvn_profiler_compile_file;
  zend_compile_string = kvn_profiler_compile_string;
  g_installed = true;
  // The JIT compiles calls that never reach a replaced executor (and the engine
  // switches it off when one is replaced at start-up): where it is configured the
  // engine's observers tell of the calls instead. Older engines do not observe
  // internal functions; there the executors stay attached in every request.
  if (kvn_jit_configured()) {
#if PHP_VERSION_ID >= 80200
    kvn_profiler_observe();
    g_observing = true;
    zend_execute_internal = kvn_profiler_guard_internal;
#else
    g_executors_always = true;
    kvn_hooks_attach_executors();
#endif
  }
}

void kvn_hooks_install_compile_wrappers() {
  if (g_outer_installed) return;
  g_outer_saved_compile_file = zend_compile_file;
  g_outer_saved_compile_string = zend_compile_string;
  zend_compile_file = CompileFileForHooks;
  zend_compile_string = CompileStringForHooks;
  g_outer_installed = true;
}

void kvn_hooks_restore() {
  if (g_outer_installed) {
    if (zend_compile_file == CompileFileForHooks) zend_compile_file = g_outer_saved_compile_file;
    if (zend_compile_string == CompileStringForHooks)
      zend_compile_string = g_outer_saved_compile_string;
    g_outer_installed = false;
  }
  if (!g_installed) return;
  if (zend_compile_file == kvn_profiler_compile_file) zend_compile_file = kvn_old_zend_compile_file;
  if (zend_compile_string == kvn_profiler_compile_string)
    zend_compile_string = kvn_old_zend_compile_string;
  if (zend_execute_internal == kvn_profiler_guard_internal)
    zend_execute_internal = kvn_old_zend_execute_internal;
  g_executors_always = false;
  kvn_hooks_detach_executors();
  g_installed = false;
}

void kvn_hooks_attach_user_executor() {
  if (!g_installed || g_user_attached || g_observing) return;
  zend_execute_ex = kvn_profiler_execute_ex;
  g_user_attached = true;
}

void kvn_hooks_attach_executors() {
  if (!g_installed || g_internal_attached || g_observing) return;
  kvn_hooks_attach_user_executor();
  zend_execute_internal = kvn_profiler_execute_internal;
  g_internal_attached = true;
}

void kvn_hooks_detach_executors() {
  if (!g_user_attached || g_executors_always) return;
  if (zend_execute_ex == kvn_profiler_execute_ex) zend_execute_ex = kvn_old_zend_execute;
  if (zend_execute_internal == kvn_profiler_execute_internal)
    zend_execute_internal = kvn_old_zend_execute_internal;
  g_user_attached = g_internal_attached = false;
}

bool kvn_hooks_executors_attached() { return g_user_attached; }
bool kvn_hooks_observing() { return g_observing; }

void kvn_start_opcache_early() {
  for (zend_llist_element *e = zend_extensions.head; e != nullptr; e = e->next) {
    auto *extension = reinterpret_cast<zend_extension *>(e->data);
    if (extension->startup == nullptr ||
        !korvane::ext::ContainsIgnoreCase(extension->name, "opcache")) {
      continue;
    }
    zend_module_entry *current = EG(current_module);
    const int started = extension->startup(extension);
    EG(current_module) = current;
    if (started == SUCCESS) {
      extension->startup = nullptr;  // the engine must not start it a second time
      zend_append_version_info(extension);
      kvn_old_zend_post_startup = zend_post_startup_cb;
      zend_post_startup_cb = kvn_zend_post_startup;
      return;  // the compile wrappers go on after opcache's own, at post-start-up
    }
    KVN_LOG(korvane::ext::kLogWarning, "Could not startup OPCache extension");
    break;
  }
  kvn_hooks_install_compile_wrappers();
}

kvn_post_startup_result_t kvn_zend_post_startup() {
  kvn_post_startup_t saved = kvn_old_zend_post_startup;
  if (saved == nullptr) return SUCCESS;
  kvn_old_zend_post_startup = nullptr;
  zend_module_entry *module = kvn_registered_module();
  if (module == nullptr) return saved();
  auto *request_startup = module->request_startup_func;
  auto *request_shutdown = module->request_shutdown_func;
  module->request_startup_func = PHP_RINIT(korvane_noop);
  module->request_shutdown_func = PHP_RSHUTDOWN(korvane_noop);
  // Opcache puts its compiler in place and preloads here: the preloaded code is
  // compiled with the executor hooks in place too.
  auto *saved_ex = zend_execute_ex;
  auto *saved_internal = zend_execute_internal;
  if (!g_internal_attached && !g_observing) {
    zend_execute_ex = kvn_profiler_execute_ex;
    zend_execute_internal = kvn_profiler_execute_internal;
  }
  kvn_post_startup_result_t result = saved();
  zend_execute_ex = saved_ex;
  zend_execute_internal = saved_internal;
  module->request_startup_func = request_startup;
  module->request_shutdown_func = request_shutdown;
  kvn_hooks_install_compile_wrappers();
  return result;
}
