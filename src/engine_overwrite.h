// Copyright korvane authors.
//
// The overwrite registry: internal functions whose handler the extension replaces
// at start-up, and the saved handlers through which every replacement reaches the
// original. Each overwrite is entered twice, under the saved and under the
// replacement handler, so a replacement finds its original by its own address; a
// replacement handler must therefore replace one function only. Written at
// start-up and shutdown, read by the request's thread.
#pragma once

#include "src/php_korvane.h"

enum : uint32_t {
  KVN_OVERWRITE_EXECUTING = 0,
  KVN_OVERWRITE_PREPARING = 1,
};

struct kvn_overwrite {
  zend_function *function;  // the engine's function record
  zif_handler handler;      // the saved (original) handler
  uint32_t kind;            // KVN_OVERWRITE_*
};

void kvn_overwrite_registry_create();

// Puts every saved handler back into its function record and destroys the registry.
void kvn_overwrite_registry_restore_and_destroy();

// Replaces the handler of `name` in `function_table` (the global function table or
// a class's method table) and registers it. Returns 0, or -1 (logged) when the
// function does not exist.
int kvn_add_zend_overwrite(HashTable *function_table, const char *name, size_t length,
                           zif_handler replacement, uint32_t kind);

// The saved handler registered under `handler`, or null.
zif_handler kvn_overwrite_get_original_handler(zif_handler handler);

// The kind (KVN_OVERWRITE_*) of the overwrite registered under `handler`, or -1.
int64_t kvn_overwrite_kind(zif_handler handler);

// Calls the saved handler of `replacement` with the same call frame and return slot.
void kvn_overwrite_call_original_handler(zif_handler replacement, zend_execute_data *execute_data,
                                         zval *return_value);
