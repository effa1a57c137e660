// Copyright korvane authors.
//
// oci8 statements as frames. Built only with KORVANE_WITH_OCI8: the statement
// record is oci8's own (php_oci8_int.h, which needs Oracle's client headers), and
// neither comes with the distribution.

#include "src/engine_log.h"
#include "src/engine_overwrite.h"
#include "src/instrument/instrument_internal.h"

extern "C" {
#include "php_oci8_int.h"
}

namespace {

// Resource type id of oci8 statements, set by kvn_sql_oci8_install; the wrapper frames only
// resources of this type.
int g_statement_type = 0;

void kvn_oci_execute(INTERNAL_FUNCTION_PARAMETERS) {
  const uint32_t n = ZEND_CALL_NUM_ARGS(execute_data);
  // The statement is read only when one or two arguments were passed; otherwise the call just
  // forwards.
  zval *statement = n >= 1 && n <= 2 ? ZEND_CALL_ARG(execute_data, 1) : nullptr;
  if (statement != nullptr) ZVAL_DEREF(statement);
  if (kvn_sql_profiling() && statement != nullptr && Z_TYPE_P(statement) == IS_RESOURCE &&
      Z_RES_TYPE_P(statement) == g_statement_type) {
    auto *record = static_cast<php_oci_statement *>(Z_RES_VAL_P(statement));
    // A statement with no recorded query text only forwards.
    if (record != nullptr && record->last_query != nullptr && record->last_query_len > 0) {
      kvn_sql_call(record->last_query, static_cast<size_t>(record->last_query_len), "oci_execute",
                   sizeof("oci_execute") - 1, kvn_oci_execute, execute_data, return_value);
      // kvn_sql_call has already run the original handler, so returning here keeps the statement
      // from executing twice.
      return;
    }
  }
  kvn_overwrite_call_original_handler(kvn_oci_execute, execute_data, return_value);
}

}  // namespace

int kvn_sql_oci8_install(zend_module_entry *) {
  g_statement_type = zend_fetch_list_dtor_id("oci8 statement");
  // Zero means no resource type has that name; oci_execute then stays unreplaced.
  if (g_statement_type == 0) {
    KVN_LOG(
        korvane::ext::kLogInfo,
        "Can't find oci resource id, Korvane SQL analyzer will be disabled for oci SQL queries");
    return -1;
  }
  // A result of 0 makes the caller mark the oci8 module as enabled.
  return kvn_add_zend_overwrite(CG(function_table), "oci_execute", sizeof("oci_execute") - 1,
                                kvn_oci_execute, KVN_OVERWRITE_EXECUTING);
}
