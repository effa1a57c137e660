// Copyright korvane authors.
//
// The fixed name lists of the profiler: internal functions whose calls are never
// profiled (their callbacks show up under the caller), and internal functions and
// classes ("Class::*") measured by wall time only because they do not wait. Read-
// only constant data.
#pragma once

#include <cstddef>

namespace korvane::ext {

extern const char* const kDefaultIgnoredFunctions[];
extern const size_t kDefaultIgnoredFunctionCount;

extern const char* const kNoCpuBuiltins[];
extern const size_t kNoCpuBuiltinCount;
// The same for what PHP 7.0 to 8.2 added.
extern const char* const kNoCpuBuiltinsSincePhp7[];
extern const size_t kNoCpuBuiltinsSincePhp7Count;

}  // namespace korvane::ext
