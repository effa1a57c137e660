// Copyright korvane authors.

#include "src/engine_test_hooks.h"

const zend_function_entry *kvn_module_functions() { return nullptr; }
