// Copyright korvane authors.
//
// Functions that only test builds of the extension offer to PHP code (a deliberate
// crash, a view of the settings record, an overwrite of a named function). Release
// builds link an empty table instead, so korvane.so never carries them.
#pragma once

#include "src/php_korvane.h"

// The module's function table: null in release builds.
const zend_function_entry *kvn_module_functions();
