// Copyright korvane authors.

#include "src/engine_test_hooks.h"

#include <signal.h>

#include "src/engine_overwrite.h"
#include "src/engine_profile.h"
#include "src/engine_support.h"
#include "src/escape.h"

namespace {

// Counts every call that went through CountingWrapper; nothing shown resets it, so it keeps
// growing across requests in one process.
zend_long g_overwrite_calls = 0;

void AddString(zval *array, const char *key, zend_string *value) {
  // The copy takes a new reference. A null setting becomes an empty string, so every key is
  // present in the result.
  add_assoc_str(array, key, value != nullptr ? zend_string_copy(value) : ZSTR_EMPTY_ALLOC());
}

ZEND_FUNCTION(korvane_test_crash) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_start(0, nullptr, 0);  // arms the crash handler as every profile does
  // Faults in the request thread, so the handler armed by kvn_start runs.
  raise(SIGSEGV);
}

ZEND_FUNCTION(korvane_test_settings) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  AddString(return_value, "agent_socket", KORVANE_G(agent_socket));
  AddString(return_value, "env_id", KORVANE_G(env_id));
  AddString(return_value, "env_token", KORVANE_G(env_token));
  // The stage recorded by kvn_on_update_credential: start-up, environment, or the stage of a later
  // change.
  add_assoc_long(return_value, "credential_stage", KORVANE_G(credential_stage));
  add_assoc_long(return_value, "log_level", KORVANE_G(log_level));
  add_assoc_string(return_value, "log_file", KORVANE_G(log_file) ? KORVANE_G(log_file) : "");
  add_assoc_string(return_value, "hostname", KORVANE_G(hostname) ? KORVANE_G(hostname) : "");
  add_assoc_bool(return_value, "apm_enabled", KORVANE_G(apm_enabled));
  add_assoc_bool(return_value, "apm_browser_probe", KORVANE_G(apm_browser_probe));
  AddString(return_value, "apm_browser_key", KORVANE_G(apm_browser_key));
  add_assoc_long(return_value, "apm_lock_duration", KORVANE_G(apm_lock_duration));
}

ZEND_FUNCTION(korvane_test_request_start) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_LONG(static_cast<zend_long>(KORVANE_G(request_start).wall));
}

ZEND_FUNCTION(korvane_test_start_profile) {
  ZEND_PARSE_PARAMETERS_NONE();
  // Returns false when the extension is locked or a profile already runs. The profile is left
  // open; nothing here stops or closes it.
  RETURN_BOOL(kvn_start(0, nullptr, 0) == 0);
}

ZEND_FUNCTION(korvane_test_generate_id) {
  ZEND_PARSE_PARAMETERS_NONE();
  // The new string's single reference passes to the return value.
  RETURN_STR(kvn_generate_id());
}

ZEND_FUNCTION(korvane_test_url_encode) {
  HashTable *table;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_ARRAY_HT(table)
  ZEND_PARSE_PARAMETERS_END();
  smart_str out = {};
  kvn_url_encode(table, &out);
  // An empty array appends nothing, so `out.s` stays null and the empty string is returned
  // explicitly.
  if (out.s == nullptr) RETURN_EMPTY_STRING();
  RETURN_STR(smart_str_extract(&out));
}

// Escapes through the engine's request memory (no arena).
ZEND_FUNCTION(korvane_test_replace_bad_chars) {
  zend_string *text;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(text)
  ZEND_PARSE_PARAMETERS_END();
  const char *out = nullptr;
  size_t length = 0;
  // A null arena forces the request-memory path; `release` is true only when a new buffer was
  // made.
  bool release = kvn_replace_bad_chars(ZSTR_VAL(text), ZSTR_LEN(text), &out, &length, nullptr);
  RETVAL_STRINGL(out, length);
  // RETVAL_STRINGL has already copied the bytes, so the buffer can be freed before returning.
  if (release) efree(const_cast<char *>(out));
}

void CountingWrapper(zend_execute_data *execute_data, zval *return_value) {
  g_overwrite_calls++;
  // Calls the original handler after counting, so the wrapped function behaves as before.
  kvn_overwrite_call_original_handler(CountingWrapper, execute_data, return_value);
}

ZEND_FUNCTION(korvane_test_overwrite) {
  zend_string *name;
  ZEND_PARSE_PARAMETERS_START(1, 1)
  Z_PARAM_STR(name)
  ZEND_PARSE_PARAMETERS_END();
  // True when kvn_add_zend_overwrite returns 0.
  RETURN_BOOL(kvn_add_zend_overwrite(CG(function_table), ZSTR_VAL(name), ZSTR_LEN(name),
                                     CountingWrapper, KVN_OVERWRITE_EXECUTING) == 0);
}

ZEND_FUNCTION(korvane_test_overwrite_calls) {
  ZEND_PARSE_PARAMETERS_NONE();
  RETURN_LONG(g_overwrite_calls);
}

// arginfo_name declares one required argument. It is reused for the array and string parameters of
// url_encode and replace_bad_chars.
ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_name, 0, 0, 1)
ZEND_ARG_INFO(0, name)
ZEND_END_ARG_INFO()

// clang-format off
const zend_function_entry kTestFunctions[] = {
    ZEND_FE(korvane_test_crash, arginfo_none)
    ZEND_FE(korvane_test_settings, arginfo_none)
    ZEND_FE(korvane_test_request_start, arginfo_none)
    ZEND_FE(korvane_test_start_profile, arginfo_none)
    ZEND_FE(korvane_test_generate_id, arginfo_none)
    ZEND_FE(korvane_test_overwrite, arginfo_name)
    ZEND_FE(korvane_test_overwrite_calls, arginfo_none)
    ZEND_FE(korvane_test_url_encode, arginfo_name)
    ZEND_FE(korvane_test_replace_bad_chars, arginfo_name)
    ZEND_FE_END};
// clang-format on

}  // namespace

// ZEND_FE_END terminates the list. The release unit returns null instead.
const zend_function_entry *kvn_module_functions() { return kTestFunctions; }
