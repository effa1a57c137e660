// Copyright korvane authors.
//
// The table format of the framework's table writer: five texts with "%s"
// placeholders. One process-wide default, changed only at start-up.
#pragma once

#include <string>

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

}  // namespace korvane::tablewriter
