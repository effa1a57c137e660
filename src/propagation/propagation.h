// Copyright korvane authors.
//
// Outgoing-request propagation. While a request is profiled, the HTTP requests it
// sends itself through curl or the http(s) stream wrappers carry a sub-profile
// query ("X-Korvane-Query"), or during an extended trace sample the trace header
// ("X-Korvane-Trace"), so that the called application joins the recording; the
// same wrappers add each transfer's bytes and URL to the profile, and pcntl_exec
// hands the profiling query to the program that replaces the process.
//
// The replaced internal functions go through the overwrite registry; the
// per-request tables (keyed by curl handle numbers) are made on first use and
// dropped at request end. Request thread only.
#pragma once

#include "src/php_korvane.h"

// Zend extension start: replace the curl functions (when curl is loaded), pcntl_exec
// (when pcntl is loaded) and file_get_contents / fopen.
void kvn_curl_enable();
void kvn_pcntl_enable();
void kvn_install_file_handlers();

// Request end: drops the propagation tables.
void kvn_destroy_globals_subprofile();
