// Copyright korvane authors.
//
// What the instrumentation units share among themselves (instrument.h is what
// the rest of the extension calls).
#pragma once

#include "src/instrument/instrument.h"

void kvn_sql_extension_startup();
void kvn_sql_profile_start(uint32_t flags);
void kvn_sql_profile_close();

void kvn_sessions_enable();
void kvn_install_session_serializer();
void kvn_sessions_request_end();
void kvn_sessions_request_init();
void kvn_sessions_restore();
void kvn_sessions_profile_start();

void kvn_network_enable();
void kvn_network_restore();

#ifdef KVN_WITH_OCI8
// oci8 (built only with KORVANE_WITH_OCI8): replaces oci_execute; 0 when done.
int kvn_sql_oci8_install(zend_module_entry *module);
bool kvn_sql_profiling();
void kvn_sql_call(const char *query, size_t query_length, const char *function,
                  size_t function_length, zif_handler replacement, zend_execute_data *execute_data,
                  zval *return_value);
#endif
