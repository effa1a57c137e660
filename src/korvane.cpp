// Copyright korvane authors.
//
// The shared object korvane.so: its module entry and Zend extension record, the
// globals record, and the start-up, request and shutdown hooks that reach every
// other part of the extension.

#include <cstdlib>
#include <cstring>

#include "src/browser/browser.h"
#include "src/engine_conflicts.h"
#include "src/engine_hook_install.h"
#include "src/engine_info.h"
#include "src/engine_log.h"
#include "src/engine_measure.h"
#include "src/engine_overwrite.h"
#include "src/engine_profile.h"
#include "src/engine_settings.h"
#include "src/engine_support.h"
#include "src/engine_test_hooks.h"
#include "src/instrument/instrument.h"
#include "src/keypages/keypages.h"
#include "src/metrics/metrics.h"
#include "src/php_korvane.h"
#include "src/probe/probe.h"
#include "src/profiler/engine_profiler.h"
#include "src/propagation/propagation.h"
#include "src/trace/trace.h"

// Declares the globals record that GINIT fills and GSHUTDOWN clears, read through KORVANE_G.
ZEND_DECLARE_MODULE_GLOBALS(korvane)

namespace {

constexpr char kMakerUrl[] = "https://korvane.example";
// Its hash is computed once at module start-up and kept in the globals.
constexpr char kHandleRaw[] = "Symfony\\Component\\HttpKernel\\HttpKernel::handleRaw";

// Declared ahead because MakeZendExtension stores it as the start-up callback before its
// definition.
int kvn_extension_module_startup(zend_extension *extension);

zend_extension MakeZendExtension() {
  zend_extension e{};
  e.name = "korvane";
  e.version = KORVANE_VERSION;
  e.author = "Korvane";
  e.URL = kMakerUrl;
  e.copyright = kMakerUrl;  // both web-address fields name the maker
  e.startup = kvn_extension_module_startup;
  e.resource_number = -1;
  return e;
}

// The list holds char pointers, so each element is the address of a stored pointer; the string it
// points to is released with free.
void AgentKeyDtor(void *element) { free(*static_cast<char **>(element)); }

// Runs as the Zend extension's start-up, registered at the end of MINIT. It warns when
// variables_order lacks 'S', enables the instrumentation parts, and turns on the FastCGI part only
// under the fpm-fcgi SAPI.
int kvn_extension_module_startup(zend_extension *) {
  if (PG(variables_order) == nullptr || strchr(PG(variables_order), 'S') == nullptr) {
    KVN_LOG(korvane::ext::kLogWarning,
            "'variables_order' does not contain 'S', $_SERVER will be empty");
  }
  kvn_overwrite_registry_create();
  kvn_metrics_enable_opcache_collect();
  kvn_metrics_enable_apc_collect();
  // Instrumentation of SQL, sessions, outgoing requests and metrics is enabled here.
  kvn_instrument_extension_startup();
  kvn_curl_enable();
  kvn_pcntl_enable();
  kvn_check_conflicting_php_extensions();
  kvn_instrument_network_startup();
  kvn_install_file_handlers();
  kvn_probe_extension_module_startup();
  if (sapi_module.name != nullptr && strcmp(sapi_module.name, "fpm-fcgi") == 0)
    kvn_apm_fcgi_enable();
  return SUCCESS;
}

}  // namespace

// Every field starts zeroed; the agent-key list is created persistent, so it outlives requests and
// is freed only in GSHUTDOWN.
PHP_GINIT_FUNCTION(korvane) {
  memset(korvane_globals, 0, sizeof(*korvane_globals));
  korvane_globals->state = KVN_STATE_CLEAN;
  zend_llist_init(&korvane_globals->agent_keys, sizeof(char *), AgentKeyDtor, 1);
}

PHP_GSHUTDOWN_FUNCTION(korvane) { zend_llist_destroy(&korvane_globals->agent_keys); }

// Settings are registered and environment overrides applied before the log opens, so the log opens
// with the configured file. Key pages hook into the tracing after kvn_apm_minit, and the Zend
// extension record is registered last.
PHP_MINIT_FUNCTION(korvane) {
  const char *magento = getenv("MAGENTO_CLOUD_PROJECT");
  kvn_settings_register(module_number);
  kvn_settings_apply_environment(magento);
  kvn_log_open(KORVANE_G(log_file));
  kvn_metrics_minit();
  kvn_metrics_init();
  KORVANE_G(handle_raw_hash) = zend_inline_hash_func(kHandleRaw, sizeof(kHandleRaw) - 1);
  kvn_profiler_minit();
  kvn_instrument_register_test_functions();
  kvn_probe_minit();
  kvn_apm_minit();
  kvn_keypages_minit();
  kvn_browser_register_test_functions();
  kvn_keypages_register_test_functions();
  kvn_hooks_install();
  kvn_start_opcache_early();
  zend_extension extension = MakeZendExtension();
  zend_register_extension(&extension, nullptr);
  return SUCCESS;
}

PHP_MSHUTDOWN_FUNCTION(korvane) {
  kvn_settings_unregister(module_number);
  kvn_hooks_restore();
  kvn_metrics_mshutdown();
  kvn_profiler_mshutdown();
  kvn_instrument_mshutdown();
  kvn_overwrite_registry_restore_and_destroy();
  kvn_log_close();
  kvn_probe_mshutdown();
  kvn_apm_mshutdown();
  return SUCCESS;
}

// The controller name is reset to an empty string for every request, even a locked one, and freed
// in RSHUTDOWN; a locked request skips timing and the tracing start.
PHP_RINIT_FUNCTION(korvane) {
  kvn_init();
  kvn_instrument_request_init();
  KORVANE_G(controller_state) = KVN_CONTROLLER_NONE;
  KORVANE_G(controller_name) = ZSTR_EMPTY_ALLOC();
  if (kvn_is_locked()) return SUCCESS;
  kvn_measure_start(&KORVANE_G(request_start), KVN_MEASURE_TIMEOFDAY);
  // The tracing gate decides here whether to trace; then the profiling triggers.
  kvn_apm_request_start();
  return SUCCESS;
}

PHP_RSHUTDOWN_FUNCTION(korvane) {
  // The request's session is written while the profile still measures; then the
  // trace is sent, then the profile, before the profile closes.
  kvn_instrument_request_end();
  kvn_apm_request_end();
  kvn_probe_request_end();
  kvn_close();
  kvn_clean();
  kvn_destroy_globals_subprofile();
  // Released and nulled so no later code sees the previous request's name.
  if (KORVANE_G(controller_name) != nullptr) {
    zend_string_release(KORVANE_G(controller_name));
    KORVANE_G(controller_name) = nullptr;
  }
  return SUCCESS;
}

PHP_MINFO_FUNCTION(korvane) { kvn_print_info(zend_module); }

// Session and PCRE must be loaded; key-page patterns go through PCRE's compile cache.
static const zend_module_dep kvn_module_deps[] = {ZEND_MOD_REQUIRED("session")
                                                      ZEND_MOD_REQUIRED("pcre") ZEND_MOD_END};

zend_module_entry korvane_module_entry = {
    STANDARD_MODULE_HEADER_EX,
    nullptr,
    kvn_module_deps,
    "korvane",
    nullptr,
    PHP_MINIT(korvane),
    PHP_MSHUTDOWN(korvane),
    PHP_RINIT(korvane),
    PHP_RSHUTDOWN(korvane),
    PHP_MINFO(korvane),
    KORVANE_VERSION,
    PHP_MODULE_GLOBALS(korvane),
    PHP_GINIT(korvane),
    PHP_GSHUTDOWN(korvane),
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

// Looks up the module the engine registered under this name; null when it is not registered.
zend_module_entry *kvn_registered_module() {
  return static_cast<zend_module_entry *>(
      zend_hash_str_find_ptr(&module_registry, "korvane", sizeof("korvane") - 1));
}

extern "C" {
// The engine calls this when loading the shared object; the function table is filled in only then.
ZEND_DLEXPORT zend_module_entry *get_module() {
  korvane_module_entry.functions = kvn_module_functions();
  return &korvane_module_entry;
}
// Lets the engine check the API number and build id when the object is loaded as a Zend extension.
ZEND_DLEXPORT zend_extension_version_info extension_version_info = {
    ZEND_EXTENSION_API_NO, const_cast<char *>(ZEND_EXTENSION_BUILD_ID)};
}
