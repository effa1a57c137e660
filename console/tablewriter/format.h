// Copyright korvane authors.
//
// The table format of the framework's table writer: five texts with "%s"
// placeholders. One process-wide default, changed only at start-up.
#pragma once

#include <string>

namespace re2 {
class RE2;
}

namespace korvane::tablewriter {

struct format {
  std::string Header;
  std::string Footer;
  std::string Line;
  std::string LineNoSeparator;
  std::string Row;
};

format NewFormat();
// The process-wide default format (made with NewFormat on first use).
format& DefaultFormat();

// The cell patterns the table writer classifies cells with, compiled once: a
// number, a percentage, and a terminal colour sequence.
const re2::RE2& NumberPattern();
const re2::RE2& PercentPattern();
const re2::RE2& ColorSequencePattern();

}  // namespace korvane::tablewriter
