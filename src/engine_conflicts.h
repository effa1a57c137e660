// Copyright korvane authors.
//
// The guard against extensions that conflict with profiling: a fixed table of
// names, checked once when the engine has started every extension. Some findings
// lock the extension for the life of the process (no tracing, no profiling), the
// others only warn. Written during start-up, read by the request's thread.
#pragma once

#include <cstdint>

enum kvn_conflict_kind : uint8_t {
  KVN_CONFLICT_ZEND_EXTENSION,  // searched among the loaded Zend extensions, by substring
  KVN_CONFLICT_MODULE,          // looked up by exact name in the module registry
};

struct kvn_conflicting_extension {
  const char *name;
  kvn_conflict_kind kind;
  bool locks;
  bool detected;
};

inline constexpr int kvn_conflicting_extension_count = 8;
extern kvn_conflicting_extension kvn_conflicting_extensions[kvn_conflicting_extension_count];

// Logs a warning for each finding, marks it detected and sets the lock for the
// locking ones.
void kvn_check_conflicting_php_extensions();

bool kvn_is_locked();

// One row per detected entry on the information page.
void kvn_conflicts_info();
