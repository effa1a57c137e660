// Copyright korvane authors.
//
// The instrumentation's place in the extension's life cycle.

#include "src/instrument/instrument_internal.h"

// At extension start-up SQL is set up first, then sessions are enabled.
void kvn_instrument_extension_startup() {
  kvn_sql_extension_startup();
  kvn_sessions_enable();
}

void kvn_instrument_network_startup() { kvn_network_enable(); }

void kvn_instrument_mshutdown() { kvn_network_restore(); }

void kvn_instrument_request_init() { kvn_sessions_request_init(); }

void kvn_instrument_request_end() { kvn_sessions_request_end(); }

void kvn_instrument_profile_start(uint32_t flags) {
  kvn_sql_profile_start(flags);
  kvn_sessions_profile_start();
  // The serializer is installed after the sessions' profile start.
  kvn_install_session_serializer();
}

void kvn_instrument_profile_close() {
  // Close runs sessions before SQL, the opposite of the start order.
  kvn_sessions_restore();
  kvn_sql_profile_close();
}
