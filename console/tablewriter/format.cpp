// Copyright korvane authors.

#include "console/tablewriter/format.h"

namespace korvane::tablewriter {

format NewFormat() { return format{" %s %s", " %s %s", "%s%s%s%s", "%s%s", " %s %s"}; }

format& DefaultFormat() {
  static format f = NewFormat();
  return f;
}

}  // namespace korvane::tablewriter
