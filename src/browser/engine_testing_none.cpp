// Copyright korvane authors.
//
// Release builds offer no browser-probe test functions.

#include "src/browser/browser.h"

void kvn_browser_register_test_functions() {}
