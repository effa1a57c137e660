// Copyright korvane authors.
//
// The engine-side tables of the profiler: the process tables of ignored and no-CPU
// internal functions (keyed by handler address, so aliases sharing a handler are
// covered), built once by the process's first profile and read on every internal
// call; and the per-profile generator table, which remembers what each generator
// ran so that its Generator method calls can be named. Request thread only.
#pragma once

#include "src/php_korvane.h"

extern "C" {
#include "zend_generators.h"
}

struct kvn_generator_info {
  zend_string* function_name;  // a reference is held
  char* short_path;            // closures only, else null (system heap)
  uint32_t line_start, line_end;
  const zend_function* function;  // tells a reused generator address apart
};

// Builds the tables unless they are built. The handlers entered are those the
// functions had at start-up: an overwrite is looked through to its saved handler.
void kvn_builtin_tables_build();
void kvn_builtin_tables_destroy();
bool kvn_is_ignored_builtin(zif_handler handler);
bool kvn_is_no_cpu_builtin(zif_handler handler);

// Internal functions that an SQL wrapper frames itself. The SQL instrumentation
// installs the predicate; without it no function is excluded.
extern bool (*kvn_sql_frame_predicate)(zend_function* function, zif_handler handler);
bool kvn_is_sql_own_frame(zend_function* function, zif_handler handler);

// Generator table of the running profile.
void kvn_generator_enter(zend_generator* generator, zend_function* function);
const kvn_generator_info* kvn_generator_lookup(zend_generator* generator);
void kvn_generator_table_destroy();
