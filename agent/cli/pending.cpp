// Copyright korvane authors.
//
// Commands whose work this build does not carry yet: each says so and fails,
// so that a script never mistakes them for success.
#include <fmt/format.h>

#include "agent/cli/commands.h"

namespace korvane::cli {
namespace {

int notBuilt(Config& c) {
  c.Logger->Error(fmt::format("The '{}' command is not available in this build.", c.Command));
  return 1;
}

}  // namespace

int cmdBootstrapTests(Config& c) { return notBuilt(c); }
int cmdBuildTrigger(Config& c) { return notBuilt(c); }
int cmdInstallPhpProbe(Config& c) { return notBuilt(c); }

}  // namespace korvane::cli
