// Copyright korvane authors.
//
// OSInfo: what the machine is, as the programs report it to the service (family
// and architecture of the build, distribution fields of /etc/os-release, else
// /etc/lsb-release). Each call reads the files afresh and builds its own record;
// nothing is shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::osinfo {

struct OSInfo {
  std::string Family;
  std::string Architecture;
  std::string ID;
  std::string Name;
  std::string Codename;
  std::string Version;
  std::string Build;  // never set on Linux
};

// Fills *info (always) and returns an error only when neither release file could
// be read: then it is the failure to read /etc/lsb-release.
Status GetOSInfo(OSInfo* info);
// The same under another root directory ("" is "/"); for tests.
Status GetOSInfoAt(std::string_view root, OSInfo* info);

// key=value pairs of a release file; a later key replaces an earlier one.
std::map<std::string, std::string> parseKeyValues(std::string_view text);
void parseEtcOSRelease(OSInfo* info, std::string_view text);
void parseEtcLSBRelease(OSInfo* info, std::string_view text);

}  // namespace korvane::osinfo
