// Copyright korvane authors.
//
// The framework's quiet flag object, as the console start-up builds it.
// Plain data; the command-line framework gives it its flag behaviour.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvane::console {

class Application;

struct quietFlag {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  bool Hidden = false;
  Application* app = nullptr;  // the application whose writers it re-points
};

quietFlag newQuietFlag(std::string name, std::vector<std::string> aliases);

// newQuietFlag("quiet", {"q"}), made by the console start-up.
extern std::shared_ptr<quietFlag> BuiltinQuietFlag;

}  // namespace korvane::console
