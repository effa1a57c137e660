// Copyright korvane authors.

#include "src/engine_info.h"
#include "src/probe/probe.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "src/engine_conflicts.h"
#include "src/engine_profile.h"
#include "src/escape.h"
#include "src/settings.h"

namespace {

// Prints a two-column row. When IsSecretEnvName recognises the name, the value goes through
// MaskSecret into a 32-byte buffer; any other value is printed as it is.
void SecretRow(const char *name, const char *value) {
  if (korvane::ext::IsSecretEnvName(name)) {
    char masked[32];
    korvane::ext::MaskSecret(value, strlen(value), masked, sizeof(masked));
    php_info_print_table_row(2, name, masked);
  } else {
    php_info_print_table_row(2, name, value);
  }
}

// An unset setting and an empty string count alike.
bool Empty(zend_string *s) { return s == nullptr || ZSTR_LEN(s) == 0; }

}  // namespace

void kvn_print_info(zend_module_entry *zend_module) {
  // Makes the engine create $_SERVER now if it is armed to be created on first use. Without this,
  // the lookup in EG(symbol_table) further down could find nothing.
  zend_is_auto_global_str(const_cast<char *>("_SERVER"), sizeof("_SERVER") - 1);

  php_info_print_table_start();
  php_info_print_table_header(2, "Korvane", "enabled");
  php_info_print_table_row(2, "Korvane", KORVANE_VERSION);
  php_info_print_table_row(2, "Timing measurement", "cgt");
  php_info_print_table_row(2, "Sessions support", "enabled");
  char text[64];
  // sysconf returns -1 when it cannot tell; any count that is not positive prints as 0.
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  snprintf(text, sizeof(text), "%u", static_cast<unsigned>(cpus > 0 ? cpus : 0));
  php_info_print_table_row(2, "Num of CPU", text);
  // kvn_get_heap_usage is already in kilobytes, and it is 0 while no profile runs.
  snprintf(text, sizeof(text), "%zd Kb", static_cast<ssize_t>(kvn_get_heap_usage()));
  php_info_print_table_row(2, "Profiling heap memory", text);
  php_info_print_table_row(
      2, "Main instance trigger mode",
      strcmp(sapi_module.name, "cli") == 0 ? "CLI autotriggered" : "HTTP header triggered");
  kvn_probe_info_rows();
  php_info_print_table_end();

  php_info_print_table_start();
  php_info_print_table_colspan_header(2, "Korvane runtime active environment");
  bool any = false;
  // Shows one row per setting whose environment variable is set in this process. `any` records
  // whether a row was printed, so that "No environment detected" can stand in for an empty
  // section.
  for (const korvane::ext::SettingDef &setting : korvane::ext::kSettings) {
    const char *name = setting.env;
    const char *value = getenv(name);
    if (value == nullptr) continue;
    SecretRow(name, value);
    any = true;
  }
  // The command-line query left the environment at module start; the probe keeps it.
  if (kvn_probe_g.cli_query != nullptr) {
    SecretRow("KORVANE_QUERY", ZSTR_VAL(kvn_probe_g.cli_query));
    any = true;
  }
  if (!any) php_info_print_table_colspan_header(2, "No environment detected");

  php_info_print_table_colspan_header(2, "Korvane runtime headers");
  zval *header = nullptr;
  // $_SERVER may be missing or not an array; then `header` stays null and the section says no
  // headers were detected.
  zval *server = zend_hash_str_find(&EG(symbol_table), "_SERVER", sizeof("_SERVER") - 1);
  if (server != nullptr && Z_TYPE_P(server) == IS_ARRAY) {
    header = zend_hash_str_find(Z_ARRVAL_P(server), "HTTP_X_KORVANE_QUERY",
                                sizeof("HTTP_X_KORVANE_QUERY") - 1);
  }
  // The query header is always masked, whatever it holds.
  if (header != nullptr && Z_TYPE_P(header) == IS_STRING) {
    char masked[32];
    korvane::ext::MaskSecret(Z_STRVAL_P(header), Z_STRLEN_P(header), masked, sizeof(masked));
    php_info_print_table_row(2, "X-Korvane-Query", masked);
  } else {
    php_info_print_table_colspan_header(2, "No headers detected");
  }
  php_info_print_table_end();

  // The macro displays the INI entries registered for the `zend_module` passed in; the function
  // uses that parameter only here.
  DISPLAY_INI_ENTRIES();

  php_info_print_table_start();
  kvn_conflicts_info();
  // The advice row appears when either server_id or server_token is unset or empty, not only when
  // both are.
  if (Empty(KORVANE_G(env_id)) || Empty(KORVANE_G(env_token))) {
    php_info_print_table_row(
        1,
        "INI settings 'korvane.server_id' and 'korvane.server_token' should not "
        "be configured manually unless you are using a cloud provider with a "
        "shared agent");
  }
  php_info_print_table_end();
}
