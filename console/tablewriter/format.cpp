// Copyright korvane authors.

#include "console/tablewriter/format.h"

namespace korvane::tablewriter {

format NewFormat() { return format{" %s %s", " %s %s", "%s%s%s%s", "%s%s", " %s %s"}; }

format& DefaultFormat() {
  static format f = NewFormat();
  return f;
}

const std::regex& NumberPattern() {
  static const std::regex r(R"(^-*\d*\.?\d*$)");
  return r;
}

const std::regex& PercentPattern() {
  static const std::regex r(R"(^-*\d*\.?\d*$%$)");
  return r;
}

const std::regex& ColorSequencePattern() {
  static const std::regex r("\x1b" R"(\[(?:[0-9]{1,3}(?:;[0-9]{1,3})*)?[m|K])");
  return r;
}

}  // namespace korvane::tablewriter
