// Copyright korvane authors.
//
// One level of a framework run: the application, the command of the level (or
// none), the level's parsed flag set and the context of the level above. Flag
// values are read through the levels: a name is found at the first level that
// declares it (after turning an alias into the primary name). Accessors never
// fail: an unknown flag or an unparsable text gives the zero value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/args.h"
#include "console/flag.h"
#include "console/flagset.h"

namespace korvane::console {

class Application;
class Command;

class Context {
 public:
  Context(Application* app, std::shared_ptr<FlagSet> set, Context* parent)
      : App(app), flagSet(std::move(set)), parentContext(parent) {}

  Application* App;
  std::shared_ptr<console::Command> Command;
  std::shared_ptr<FlagSet> flagSet;
  std::optional<console::Args> args;
  Context* parentContext;

  // This context, its parent, and so on.
  std::vector<Context*> Lineage();
  // The remaining arguments of the flag set without "--", built once.
  console::Args& Args();
  int NArg() { return Args().Len(); }
  int NumFlags() const { return flagSet ? flagSet->NFlag() : 0; }
  Status Set(const std::string& name, const std::string& value);
  bool IsSet(const std::string& name);
  bool HasFlag(const std::string& name);
  std::vector<std::string> LocalFlagNames() const;
  std::vector<std::string> FlagNames();

  bool Bool(const std::string& name);
  int64_t Duration(const std::string& name);  // nanoseconds
  double Float64(const std::string& name);
  int64_t Int(const std::string& name);
  int64_t Int64(const std::string& name);
  uint64_t Uint(const std::string& name);
  uint64_t Uint64(const std::string& name);
  std::string String(const std::string& name);
  std::shared_ptr<FlagValue> Generic(const std::string& name);
  std::vector<int64_t> IntSlice(const std::string& name);
  std::vector<int64_t> Int64Slice(const std::string& name);
  std::vector<double> Float64Slice(const std::string& name);
  std::vector<std::string> StringSlice(const std::string& name);
  std::optional<std::map<std::string, std::string>> StringMap(const std::string& name);
};

FlagPtr lookupFlag(const std::string& name, Context& ctx);
FlagSet* lookupFlagSet(const std::string& name, Context& ctx);
const ParsedFlag* lookupRawFlag(const std::string& name, Context& ctx);

}  // namespace korvane::console
