// Copyright korvane authors.
//
// The framework's verbosity flag object, as the console start-up builds it.
// Plain data; the command-line framework gives it its flag behaviour.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korvane::console {

struct verbosityFlag {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string ShortAlias;
  std::string Usage;
  int DefaultValue = 0;  // the verbosity when the flag was applied
  std::string DefaultText;
  bool Hidden = false;
  std::vector<std::string> EnvVars;
  std::shared_ptr<void> Destination;  // the value registered for Name
};

inline constexpr const char* kVerbosityUsage =
    "Increase the verbosity of messages: 1 for normal output, 2 and 3 for more verbose outputs and "
    "4 for debug";

verbosityFlag VerbosityFlag(std::string name, std::string alias, std::string shortAlias);

// VerbosityFlag("log-level", "verbose", "v"), made by the console start-up.
extern std::shared_ptr<verbosityFlag> BuiltinVerbosityFlag;

}  // namespace korvane::console
