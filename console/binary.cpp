// Copyright korvane authors.

#include "console/binary.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::console {
namespace {

std::string_view lastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<std::string> CurrentBinaryPath() {
  // The function-local static computes the result once, so a failure is cached too and later calls
  // never retry. readlink does not NUL-terminate, hence the explicit length n.
  static const Result<std::string> path = []() -> Result<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
  }();
  return path;
}

std::string CurrentBinaryName() {
  auto p = CurrentBinaryPath();
  return p.ok() ? std::string(lastElement(*p)) : std::string();
}

// Both conditions must hold: the last path element of "_" equals the driver name, and the binary
// path contains the build-directory segment anywhere.
bool isDevelopmentRun(std::string_view underscore, std::string_view binaryPath) {
  return lastElement(underscore) == kDevRunDriver &&
         binaryPath.find(kDevRunBuildDir) != std::string_view::npos;
}

bool IsDevelopmentRun() {
  // An unset "_" or a failed path lookup makes this false.
  const char* u = std::getenv("_");
  auto p = CurrentBinaryPath();
  return u != nullptr && p.ok() && isDevelopmentRun(u, *p);
}

}  // namespace korvane::console
