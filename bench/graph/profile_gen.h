// Copyright korvane authors.
//
// A generator of realistic profile text for benchmarks: namespaced PHP method
// names, SQL and URL arguments, recursion suffixes, a root caller line and a
// call tree whose costs shrink with depth (so a pruner has work to do). The
// same options and seed always give the same bytes. Pure function.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::benchgraph {

struct ProfileOptions {
  int nodes = 25000;  // distinct call names, root included
  int edges = 50000;  // distinct caller/callee pairs (at least nodes - 1)
  // Cost dimensions after "ct" (the header lists them; each call line carries ct too).
  std::string dimensions = "wt cpu mu pmu";
  uint64_t seed = 1;
  bool trailingHeaders = true;  // "Type-" and threshold headers after the body
};

std::string GenerateProfile(const ProfileOptions& options);

}  // namespace korvane::benchgraph
