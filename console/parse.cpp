// Copyright korvane authors.

#include "console/parse.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/text.h"
#include "console/errors.h"
#include "console/flags_builtin.h"
#include "console/startup.h"

namespace korvane::console {

namespace {

[[noreturn]] void definitionError(const std::string& message) {
  Eprintln(message);
  throw DefinitionError(message);
}

}  // namespace

FlagPtr findFlag(const std::vector<FlagPtr>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (!f) continue;
    for (const auto& n : f->Names()) {
      if (n == name) return f;
    }
  }
  return nullptr;
}

std::string expandShortcut(const std::vector<FlagPtr>& flags, const std::string& name) {
  FlagPtr f = findFlag(flags, name);
  // The verbosity flag registers every one of its names itself.
  if (!f || dynamic_cast<const verbosityFlagImpl*>(f.get())) return name;
  return f->GetName();
}

std::vector<std::string> fixArgs(const std::vector<std::string>& args,
                                 const std::vector<FlagPtr>& flags,
                                 const std::vector<CommandPtr>& commands, FlagParsingMode modeIn,
                                 const std::string& terminator) {
  const bool commandLevel = !terminator.empty();
  std::vector<std::string> S, R;
  bool pending = false;
  std::string recorded = terminator;
  FlagParsingMode mode = modeIn;
  for (const auto& arg : args) {
    if (mode == FlagParsingMode::kNone) {
      R.push_back(arg);
      continue;
    }
    if (arg == "--") {
      if (arg != recorded) R.push_back(arg);
      mode = FlagParsingMode::kNone;
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-') {
      const size_t eq = arg.find('=');
      std::string before = arg.substr(0, eq);
      size_t d = before.find_first_not_of('-');
      std::string name = expandShortcut(flags, d == std::string::npos ? "" : before.substr(d));
      if (FlagPtr f = findFlag(flags, name)) {
        std::string rewritten = std::string(arg[1] == '-' ? "--" : "-") + name;
        bool hasValue = eq != std::string::npos;
        if (hasValue) rewritten += arg.substr(eq);
        if (!rewritten.empty() && rewritten.back() == '=') {
          rewritten.pop_back();
          hasValue = false;
        }
        S.push_back(std::move(rewritten));
        pending = !hasValue && f->TakesValueFor(name);
      } else if (commandLevel && mode == FlagParsingMode::kPostfix) {
        // Left for the parser to report.
        S.push_back(arg);
        pending = text::HasSuffix(text::TrimSpace(arg), "=");
      } else {
        R.push_back(arg);
        pending = false;
      }
      continue;
    }
    if (pending) {
      S.push_back(arg);
      pending = false;
      continue;
    }
    if (!commandLevel && recorded.empty()) {
      CommandPtr found;
      for (const auto& c : commands) {
        if (c && c->HasName(arg)) {
          found = c;
          break;
        }
      }
      if (found) {
        recorded = arg;
        mode = found->FlagParsing;
        continue;
      }
    }
    R.push_back(arg);
    if (mode == FlagParsingMode::kPrefix) mode = FlagParsingMode::kNone;
  }
  if (!recorded.empty()) S.push_back(recorded);
  S.insert(S.end(), R.begin(), R.end());
  return S;
}

std::shared_ptr<FlagSet> flagSet(const std::string& name, const std::vector<FlagPtr>& flags) {
  auto set = std::make_shared<FlagSet>(name);
  std::set<std::string> seen;
  for (const auto& f : flags) {
    if (!f) continue;
    auto names = f->Names();
    for (const auto& n : names) {
      if (seen.count(n)) {
        definitionError(name.empty() ? "flag redefined: " + n : name + " flag redefined: " + n);
      }
    }
    seen.insert(names.begin(), names.end());
    Status st = f->Apply(*set);
    if (!st.ok()) definitionError(st.message());
  }
  return set;
}

Err parseRaw(const std::vector<std::string>& args, FlagSet& set) {
  try {
    Status st = set.Parse(args);
    if (!st.ok()) return NewError(st.message());
  } catch (const std::exception& e) {
    return Wrap(WrapPanic(std::current_exception()), "");
  }
  DefaultLogger()->TraceFn([&] {
    std::string s;
    set.Visit([&](const ParsedFlag& f) {
      s += fmt::format("Using CLI flags for '{}' configuration entry.\n", f.Name);
    });
    return s;
  });
  return nullptr;
}

void parseFlagsFromEnv(const std::vector<std::string>& prefixes, const std::vector<FlagPtr>& flags,
                       FlagSet& set) {
  std::set<std::string> given;
  set.Visit([&](const ParsedFlag& f) { given.insert(f.Name); });
  for (const auto& f : flags) {
    if (!f) continue;
    const std::string name = f->GetName();
    if (given.count(name)) continue;
    std::vector<std::string> candidates = f->GetEnvVars();
    for (const auto& p : prefixes) {
      candidates.push_back(text::ReplaceAll(text::ToUpper(p + "_" + name), "-", "_"));
    }
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      const char* v = std::getenv(it->c_str());
      if (!v || !*v) continue;
      DefaultLogger()->TraceFn([&] {
        return fmt::format("Using {} from ENV for '{}' configuration entry.\n", *it, name);
      });
      if (!set.Set(name, v).ok())
        Panic(fmt::format("Failed to set flag {} with value {}", name, v));
    }
  }
}

std::string expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
      home = res->pw_dir;
  }
  if (home.empty()) return path;
  return home + path.substr(1);
}

void expandHomeInFlagsValues(const FlagPtr& flag, FlagSet& set) {
  const ParsedFlag* p = set.Lookup(flag->GetName());
  if (!p || !dynamic_cast<StringValue*>(p->Value.get())) return;
  const std::string value = p->Value->String();
  const std::string expanded = expandHome(value);
  if (!set.Set(p->Name, expanded).ok())
    Panic(fmt::format("Failed to set flag {} with value {}", p->Name, expanded));
}

namespace {

Err finishParse(const std::vector<std::string>& prefixes, const std::vector<FlagPtr>& flags,
                FlagSet& set, const std::vector<std::string>& args) {
  if (Err e = parseRaw(args, set)) return e;
  parseFlagsFromEnv(prefixes, flags, set);
  for (const auto& f : flags) {
    if (f && set.IsSet(f->GetName())) expandHomeInFlagsValues(f, set);
  }
  if (Err e = checkRequiredFlags(flags, set)) return WithStack(e);
  return nullptr;
}

}  // namespace

std::pair<std::shared_ptr<FlagSet>, Err> parseAppArgs(Application& app,
                                                      const std::vector<std::string>& args) {
  auto fixed = fixArgs(args, app.Flags, app.Commands, FlagParsingMode::kPostfix, "");
  auto set = flagSet(app.Name, app.Flags);
  Err e = finishParse(app.FlagEnvPrefix, app.Flags, *set, fixed);
  return {set, e};
}

std::pair<std::shared_ptr<FlagSet>, Err> parseCommandArgs(
    Command& cmd, const std::vector<std::string>& args,
    const std::vector<std::string>& envPrefixes) {
  auto fixed = fixArgs(args, cmd.Flags, cmd.Subcommands, cmd.FlagParsing, "--");
  auto set = flagSet(cmd.Name, cmd.Flags);
  Err e = finishParse(envPrefixes, cmd.Flags, *set, fixed);
  return {set, e};
}

void checkFlagsUnicity(const std::vector<FlagPtr>& global, const std::vector<FlagPtr>& command,
                       const std::string& commandName) {
  for (const auto& cf : command) {
    if (!cf) continue;
    // The same flag object in both lists is one flag (the built-in help flag
    // that a run appends to the shared built-in commands), not a clash.
    if (hasFlag(global, cf)) continue;
    for (const auto& n : cf->Names()) {
      if (!findFlag(global, n)) continue;
      if (n == cf->GetName())
        definitionError(fmt::format("flag redefined by command {}: {}", commandName, n));
      definitionError(fmt::format("flag redefined by command {}: {} (alias for {})", commandName, n,
                                  cf->GetName()));
    }
  }
}

Err checkRequiredFlags(const std::vector<FlagPtr>& flags, FlagSet& set) {
  for (const auto& f : flags) {
    if (f && flagIsRequired(*f) && !set.IsSet(f->GetName())) {
      return NewError(fmt::format("Required flag \"{}\" is not set", f->GetName()));
    }
  }
  return nullptr;
}

Err checkFlagsValidity(const std::vector<FlagPtr>& flags, FlagSet& set, Context& ctx) {
  for (const auto& f : flags) {
    if (!f || !set.IsSet(f->GetName())) continue;
    if (Err e = f->Validate(ctx))
      return Wrap(e, fmt::format("invalid value for flag \"{}\"", f->GetName()));
  }
  return nullptr;
}

void checkArgsModes(const ArgDefinition& args) {
  std::set<std::string> names;
  bool sawSlice = false, sawOptional = false;
  for (const auto& a : args) {
    if (names.count(a->Name))
      definitionError(fmt::format("An argument with name \"{}\" already exists.", a->Name));
    if (sawSlice) definitionError("Cannot add an argument after an array argument.");
    if (!a->Optional && sawOptional)
      definitionError("Cannot add a required argument after an optional one.");
    names.insert(a->Name);
    sawSlice = sawSlice || a->Slice;
    sawOptional = sawOptional || a->Optional;
  }
}

Err checkRequiredArgs(const Command& cmd, Context& ctx) {
  auto& values = ctx.Args();
  bool hasSlice = false;
  for (const auto& a : cmd.Args) {
    if (a->Slice) hasSlice = true;
    if (a->Optional) continue;
    if (a->Slice) {
      if (!values.Tail().empty()) break;
    } else if (!values.Get(a->Name).empty()) {
      continue;
    }
    return NewError(fmt::format("Required argument \"{}\" is not set", a->Name));
  }
  if (!hasSlice && values.Len() > static_cast<int>(cmd.Args.size()))
    return NewError("Too many arguments");
  return nullptr;
}

}  // namespace korvane::console
