// Copyright korvane authors.
//
// Browser-probe injection: an output handler, installed at the start of a sampled
// web request when a browser key is configured, that adds the browser probe's
// script to an HTML answer once, after "</title>", "</head>" or "</body>". It
// leaves alone answers that are not HTML, compressed, sent with a chunked
// transfer encoding, or whose Content-Length was already sent; it can be removed
// by the application like any output buffer. Request thread only.
#pragma once

#include <string>

#include "src/php_korvane.h"

// Starts the output handler for this request (request start of a sampled
// request). With an empty browser key nothing is installed.
void kvn_apm_browser_probe_start();

// The output layer's callback.
int kvn_apm_output_handler(void **handler_context, php_output_context *output_context);

// The script for the configured browser key, with or without its <script> tags
// (what KorvaneProbe::getBrowserProbe returns).
std::string kvn_browser_probe_text(bool with_tags);

// Test builds register functions that drive the browser probe from PHP code.
void kvn_browser_register_test_functions();
