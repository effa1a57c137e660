// Copyright korvane authors.
//
// Test builds: a function that installs the browser-probe output handler from PHP
// code, as a sampled request's start does.

#include "src/browser/browser.h"

namespace {

ZEND_FUNCTION(korvane_test_browser_probe_start) {
  ZEND_PARSE_PARAMETERS_NONE();
  kvn_apm_browser_probe_start();
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()

// clang-format off
const zend_function_entry kBrowserTestFunctions[] = {
    ZEND_FE(korvane_test_browser_probe_start, arginfo_none)
    ZEND_FE_END};
// clang-format on

}  // namespace

void kvn_browser_register_test_functions() {
  zend_register_functions(nullptr, kBrowserTestFunctions, nullptr, MODULE_PERSISTENT);
}
