// Copyright korvane authors.
//
// Key pages and automatic profiling. The tracing configuration lists key pages:
// a matcher on the request URI or on the controller name, an HTTP method and a
// profile flag. When a traced request matches the first key page that applies
// and that page asks for a profile, the extension asks the agent, on a
// connection of its own, for a pre-signed profiling query and profiles the
// request with it: from the request start for a URI match, from the moment the
// controller became known for a controller match (the request is then no longer
// traced). A page takes part in at most one exchange with the agent per process
// (its profile flag is cleared after it). Request thread only.
#pragma once

#include "src/php_korvane.h"
#include "src/trace/config.h"

// Match results.
enum : int {
  KVN_KEY_PAGE_ERROR = 0,    // a page matched, but no query could be had
  KVN_KEY_PAGE_PROFILE = 1,  // a profiling query was received (held for the main probe)
  KVN_KEY_PAGE_NONE = 2,     // no profile
};

// Module start: plugs key pages and the browser probe into the tracing's request start.
void kvn_keypages_minit();

// The first key page of matcher type `type` whose method and pattern match, or null.
kvn_key_page *kvn_apm_find_key_page(const char *type, const char *method, zend_string *subject);

// Matches `subject` against the key pages of matcher type `type` ("uri" or
// "controller") and, for a page that asks for a profile, runs the exchange.
int kvn_apm_check_automatic_profiling_should_start(const char *type, zend_string *subject);

// The profile-query dialogue with the agent for one page.
int kvn_apm_request_profile_query(kvn_key_page *page, zend_string *uri);

// Called each time a controller name is set.
void kvn_apm_check_controllername();

// The test module's PHP functions for key pages.
void kvn_keypages_register_test_functions();
