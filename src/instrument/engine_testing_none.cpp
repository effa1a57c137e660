// Copyright korvane authors.
//
// Release builds offer no test functions.

#include "src/instrument/instrument.h"

void kvn_instrument_register_test_functions() {}
