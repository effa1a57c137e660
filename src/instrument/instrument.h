// Copyright korvane authors.
//
// Instrumentation of internal functions and engine services while a profile runs:
// SQL statements of PDO, mysqli, pgsql (and oci8 when built with it) become frames
// named after the executing function and the query text; socket streams count the
// bytes they read and write for the edges of the call graph; the session module's
// serializer is measured. Everything is installed once at Zend extension start and
// only forwards while no profile runs: a replacement always calls the function it
// replaced and raises no error of its own, so the application sees PHP's own
// behaviour. Request thread only.
#pragma once

#include "src/php_korvane.h"

// Zend extension start: SQL (PDO, mysqli, pgsql, oci8) and sessions; later, after
// the conflict check, the network transports. Module shutdown puts the transports
// back.
void kvn_instrument_extension_startup();
void kvn_instrument_network_startup();
void kvn_instrument_mshutdown();

// Request start: the per-request marks.
void kvn_instrument_request_init();
// Request end, before the profile is stopped and written: the request's session is
// written through the measuring serializer (only with an active session).
void kvn_instrument_request_end();

// Profile start (after the flags are stored) and close.
void kvn_instrument_profile_start(uint32_t flags);
void kvn_instrument_profile_close();

// SQL: true when `module` is an enabled PDO, mysqli, oci8 or pgsql module.
bool kvn_sql_module_is_enabled(const zend_module_entry *module);

// Sessions, as the profile writer reads them.
struct kvn_session_measures {
  const char *serializer_name;  // the configured serializer, or null
  kvn_measure encode;           // serialization totals
  kvn_measure decode;           // unserialization totals
  bool written;                 // session_write_close ran as a frame of the profile
};
const kvn_session_measures *kvn_sessions_measures();

// Test builds: functions that read back network bytes per edge and the session
// measures (release builds register nothing).
void kvn_instrument_register_test_functions();
