// Copyright korvane authors.
//
// Writer of the profile text format: the fixed "file-format", "Agent-Version"
// and "Agent-OS" lines, every header in title case, an empty line, then one
// call line per edge between two nodes that are not Deleted. Headers and call
// lines are written sorted, so equal profiles give equal bytes. CR and LF in
// header keys and values are written as blanks: they would end the line.
// Values of the "ms" dimension are written times 1000 and "ms", "Time" and
// "Ir" are named "wt". Pure functions of their inputs.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/graph/profile.h"

namespace korvane::graph {

class encoder {
 public:
  const std::string& Bytes() const { return b_; }
  std::string& buffer() { return b_; }

 private:
  std::string b_;
};

// What the writer takes from the program rather than the profile.
struct MarshallOptions {
  // The "Agent-Version" line: the version of the program that writes.
  std::string AgentVersion = "Unknown";
};

// The profile as text.
Result<std::string> Marshall(const Profile& profile, const MarshallOptions& options = {});

// caller "==>" callee "//" values joined with blanks (no caller: callee "//" ...),
// with no line end.
Status encodeCallLine(std::string* b, std::string_view caller, std::string_view callee,
                      std::span<const std::string_view> values);

}  // namespace korvane::graph
