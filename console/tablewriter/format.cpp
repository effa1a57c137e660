// Copyright korvane authors.

#include "console/tablewriter/format.h"

#include <re2/re2.h>

namespace korvane::tablewriter {

// Fields in declaration order: Header, Footer, Line, LineNoSeparator, Row.
format NewFormat() { return format{" %s %s", " %s %s", "%s%s%s%s", "%s%s", " %s %s"}; }

format& DefaultFormat() {
  static format f = NewFormat();
  return f;
}

const re2::RE2& NumberPattern() {
  // Every part is optional, so an empty cell also matches as a number.
  static const re2::RE2 re(R"(^-*\d*\.?\d*$)");
  return re;
}

const re2::RE2& PercentPattern() {
  static const re2::RE2 re(R"(^-*\d*\.?\d*$%$)");
  return re;
}

const re2::RE2& ColorSequencePattern() {
  // Each parameter has one to three digits, so ESC[1234m does not match.
  static const re2::RE2 re(
      "\x1b"
      R"(\[(?:[0-9]{1,3}(?:;[0-9]{1,3})*)?[m|K])");
  return re;
}

}  // namespace korvane::tablewriter
