// Copyright korvane authors.
//
// Release builds offer no test functions.

void kvn_profiler_register_test_functions() {}
