// Copyright korvane authors.
//
// The extension's section of the PHP information page. Secrets (token settings and
// their environment twins, profiling queries) are shown masked. Request thread.
#pragma once

#include "src/php_korvane.h"

void kvn_print_info(zend_module_entry *zend_module);
