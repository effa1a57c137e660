// Copyright korvane authors.
//
// Command-line parsing of one level of a run. Flags may stand before or after
// the command name and be written by any of their names: fixArgs first moves
// the level's flags in front (rewritten to their primary names) so that the
// flag parser, which stops at the first positional argument, sees them all;
// then flags left unset are filled from environment variables, a leading tilde
// in text values is expanded, and required flags are checked. A value that a
// flag refuses from the environment or after expansion throws (the run turns
// it into an error with exit code 1).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/application.h"
#include "console/flag.h"
#include "console/flagset.h"

namespace korvane::console {

// Reorders the arguments of a level: its flags (primary names), the recorded
// command name or terminator, then the rest.
std::vector<std::string> fixArgs(const std::vector<std::string>& args,
                                 const std::vector<FlagPtr>& flags,
                                 const std::vector<CommandPtr>& commands, FlagParsingMode mode,
                                 const std::string& terminator);

// A new parser for the level with every flag registered; a name declared twice
// prints "[<level> ]flag redefined: <name>" on StdErrOutput and throws DefinitionError.
std::shared_ptr<FlagSet> flagSet(const std::string& name, const std::vector<FlagPtr>& flags);
// Parses into the set; on success logs each set flag at TRACE.
Err parseRaw(const std::vector<std::string>& args, FlagSet& set);
std::pair<std::shared_ptr<FlagSet>, Err> parseCommandArgs(
    Command& cmd, const std::vector<std::string>& args,
    const std::vector<std::string>& envPrefixes);

FlagPtr findFlag(const std::vector<FlagPtr>& flags, const std::string& name);
std::string expandShortcut(const std::vector<FlagPtr>& flags, const std::string& name);

// Fills unset flags from their variables, then "<PREFIX>_<NAME>" for each prefix.
void parseFlagsFromEnv(const std::vector<std::string>& prefixes, const std::vector<FlagPtr>& flags,
                       FlagSet& set);
// "~" or "~/..." in a set text flag becomes the home directory.
void expandHomeInFlagsValues(const FlagPtr& flag, FlagSet& set);
std::string expandHome(const std::string& path);

void checkFlagsUnicity(const std::vector<FlagPtr>& global, const std::vector<FlagPtr>& command,
                       const std::string& commandName);
Err checkRequiredFlags(const std::vector<FlagPtr>& flags, FlagSet& set);
Err checkFlagsValidity(const std::vector<FlagPtr>& flags, FlagSet& set, Context& ctx);
void checkArgsModes(const ArgDefinition& args);
Err checkRequiredArgs(const Command& cmd, Context& ctx);

}  // namespace korvane::console
