// Copyright korvane authors.
//
// Release builds offer no key-page test functions.

#include "src/keypages/keypages.h"

void kvn_keypages_register_test_functions() {}
