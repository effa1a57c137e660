// Copyright korvane authors.
//
// Release builds offer no probe test functions.

#include "src/probe/probe.h"

void kvn_probe_register_test_functions() {}
