// Copyright korvane authors.
//
// The running executable: its path as the system reported it when first asked
// (the console start-up asks at once), its last path element, and whether the
// process is a development run. Read once; any thread afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::console {

// A development run is started by CMake's one-step build-and-run: the shell
// ran the driver "cmake" (environment variable "_"), and the executable lies
// in a build directory named "devrun" (the project's run targets build there).
inline constexpr std::string_view kDevRunDriver = "cmake";
inline constexpr std::string_view kDevRunBuildDir = "/devrun/";

Result<std::string> CurrentBinaryPath();
// Empty when the path could not be found.
std::string CurrentBinaryName();
bool IsDevelopmentRun();
// The rule of IsDevelopmentRun over explicit inputs.
bool isDevelopmentRun(std::string_view underscore, std::string_view binaryPath);

}  // namespace korvane::console
