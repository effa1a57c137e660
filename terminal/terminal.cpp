// Copyright korvane authors.

#include "terminal/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cstdlib>
#include <cstring>

namespace korvane::terminal {
namespace {

// Tested in this order.
constexpr const char* kCIVariables[] = {
    "APPVEYOR",
    "SYSTEM_TEAMFOUNDATIONCOLLECTIONURI",
    "bamboo_planKey",
    "BITBUCKET_COMMIT",
    "BITRISE_IO",
    "BUDDY_WORKSPACE_ID",
    "BUILDKITE",
    "CIRCLECI",
    "CIRRUS_CI",
    "CODEBUILD_BUILD_ARN",
    "CI_NAME",
    "DRONE",
    "DSARI",
    "GITLAB_CI",
    "GO_PIPELINE_LABEL",
    "HUDSON_URL",
    "JENKINS_URL",
    "BUILD_ID",
    "MAGNUM",
    "NETLIFY_BUILD_BASE",
    "NEVERCODE",
    "SAILCI",
    "SEMAPHORE",
    "SHIPPABLE",
    "TDDIUM",
    "STRIDER",
    "TASK_ID",
    "RUN_ID",
    "TEAMCITY_VERSION",
    "TRAVIS",
    "GITHUB_ACTIONS",
    "NOW_BUILDER",
};

bool envNotEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool envEquals(const char* name, const char* want) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, want) == 0;
}

}  // namespace

bool IsTerminalFd(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

bool IsTerminal(const io::FdHolder* v) {
  if (v == nullptr) return false;
  return IsTerminalFd(static_cast<int>(v->Fd()));
}

bool HasPosixColorSupport() {
  return envNotEmpty("ANSICON") || envEquals("ConEmuANSI", "ON") || envEquals("TERM", "xterm") ||
         envNotEmpty("SHLVL");
}

bool ColorEnabledFd(int fd) {
  // NO_COLOR counts only with a value: an empty one is the same as unset.
  return IsTerminalFd(fd) && !envNotEmpty("NO_COLOR") && !envEquals("TERM", "dumb");
}

bool ColorEnabled(const io::Writer* w) {
  auto* h = dynamic_cast<const io::FdHolder*>(w);
  return h != nullptr && ColorEnabledFd(static_cast<int>(h->Fd()));
}

std::span<const char* const> CIVariables() { return kCIVariables; }

bool IsCI() {
  if (envEquals("DEBIAN_FRONTEND", "noninteractive")) return true;
  for (const char* name : kCIVariables) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

bool IsInteractive(const io::FdHolder* v) {
  if (!IsTerminal(v)) return false;
  return !IsCI() || envNotEmpty("SHELL_INTERACTIVE");
}

std::pair<int, int> GetSizeOf(std::initializer_list<int> fds) {
  for (int fd : fds) {
    struct winsize ws;
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
  }
  return {80, 20};
}

std::pair<int, int> GetSize() { return GetSizeOf({2, 1, 0}); }

}  // namespace korvane::terminal
