// Copyright korvane authors.

#include "console/quiet_flag.h"
#include "console/verbosity_flag.h"

namespace korvane::console {

// Both pointers stay empty until they are assigned; VerbosityAsFlag returns null for an empty
// record.
std::shared_ptr<verbosityFlag> BuiltinVerbosityFlag;
std::shared_ptr<quietFlag> BuiltinQuietFlag;

// The record gets exactly one alias, and its usage is the shared verbosity text.
verbosityFlag VerbosityFlag(std::string name, std::string alias, std::string shortAlias) {
  verbosityFlag f;
  f.Name = std::move(name);
  f.Aliases = {std::move(alias)};
  f.ShortAlias = std::move(shortAlias);
  f.Usage = kVerbosityUsage;
  return f;
}

quietFlag newQuietFlag(std::string name, std::vector<std::string> aliases) {
  quietFlag f;
  f.Name = std::move(name);
  f.Aliases = std::move(aliases);
  f.Usage = "Do not output any message";
  return f;
}

}  // namespace korvane::console
