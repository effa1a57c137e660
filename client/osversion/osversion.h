// Copyright korvane authors.
//
// The two texts that describe the machine: the OS string of the User-Agent and
// the OS header of every profile. Each call reads the release files afresh;
// the text is usable even when an error comes with it. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::osversion {

// "family/id/arch/version/codename" (the build number when the code name is empty).
std::string GetOSString(Status* err = nullptr);
// "family=%v name=%v id=%v arch=%v version=%v codename=%v build=%v".
std::string GetOSHeader(Status* err = nullptr);

// The same under another root directory; for tests.
std::string GetOSStringAt(std::string_view root, Status* err = nullptr);
std::string GetOSHeaderAt(std::string_view root, Status* err = nullptr);

}  // namespace korvane::osversion
