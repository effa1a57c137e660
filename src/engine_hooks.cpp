// Copyright korvane authors.

#include "src/engine_hooks.h"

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

// The profiler (src/profiler/engine_hooks.h) measures around the saved functions.
zend_op_array *kvn_compile_file(zend_file_handle *file_handle, int type) {
  return kvn_profiler_compile_file(file_handle, type);
}

zend_op_array *kvn_compile_string(KVN_COMPILE_STRING_ARGS) {
  return kvn_profiler_compile_string(KVN_COMPILE_STRING_PASS);
}

void kvn_execute_internal(zend_execute_data *execute_data, zval *return_value) {
  kvn_profiler_execute_internal(execute_data, return_value);
}

void kvn_execute_ex(zend_execute_data *execute_data) { kvn_profiler_execute_ex(execute_data); }

// Stand-ins for the request hooks while opcache preloads: the engine calls the
// hooks it collected before post-start-up without checking them for null.
PHP_RINIT_FUNCTION(korvane_noop) { return SUCCESS; }
PHP_RSHUTDOWN_FUNCTION(korvane_noop) { return SUCCESS; }

}  // namespace

void kvn_hooks_install() {
  if (g_installed) return;
  kvn_old_zend_compile_file = zend_compile_file;
  kvn_old_zend_compile_string = zend_compile_string;
  kvn_old_zend_execute_internal = zend_execute_internal;
  kvn_old_zend_execute = zend_execute_ex;
  zend_compile_file = kvn_compile_file;
  zend_compile_string = kvn_compile_string;
  zend_execute_internal = kvn_execute_internal;
  zend_execute_ex = kvn_execute_ex;
  g_installed = true;
}

void kvn_hooks_restore() {
  if (!g_installed) return;
  if (zend_compile_file == kvn_compile_file) zend_compile_file = kvn_old_zend_compile_file;
  if (zend_compile_string == kvn_compile_string) zend_compile_string = kvn_old_zend_compile_string;
  if (zend_execute_internal == kvn_execute_internal)
    zend_execute_internal = kvn_old_zend_execute_internal;
  if (zend_execute_ex == kvn_execute_ex) zend_execute_ex = kvn_old_zend_execute;
  g_installed = false;
}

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
    } else {
      KVN_LOG(korvane::ext::kLogWarning, "Could not startup OPCache extension");
    }
    return;
  }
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
  kvn_post_startup_result_t result = saved();
  module->request_startup_func = request_startup;
  module->request_shutdown_func = request_shutdown;
  return result;
}
