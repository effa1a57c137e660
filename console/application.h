// Copyright korvane authors.
//
// The command-line application framework: an Application with global flags
// and commands (grouped in categories, with subcommands), the built-in help,
// about, version and completion commands, and the run sequence that parses
// each level, runs Before, the command or action, and After, and hands every
// failure to HandleExitCoder, which prints it and ends the process through
// ExitFunc with the error's exit code (with ExitFunc replaced the run goes on
// and returns the error). Definition errors (a flag name used twice, a bad
// argument order) are programming errors: Setup prints them and throws
// DefinitionError. The built-in commands and flags are process-wide objects
// shared by every application; runs must not overlap.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "console/args.h"
#include "console/context.h"
#include "console/flag.h"
#include "console/reporting.h"

namespace korvane::console {

class Command;
using CommandPtr = std::shared_ptr<Command>;

using ActionFunc = std::function<Err(Context&)>;
using BeforeFunc = std::function<Err(Context&)>;
using AfterFunc = std::function<Err(Context&)>;
using CommandNotFoundFunc = std::function<Err(Context&, const std::string&)>;
using OnUsageErrorFunc = std::function<Err(Context&, Err, bool isSubcommand)>;
using ShellCompleteFunc =
    std::function<std::vector<std::string>(Context&, const CompletionRequest&)>;

// 0: flags anywhere; 1: no flags; 2: flags up to the first positional argument.
enum class FlagParsingMode : int { kPostfix = 0, kNone = 1, kPrefix = 2 };
inline bool IsPostfix(FlagParsingMode m) { return m == FlagParsingMode::kPostfix; }
inline bool IsPrefix(FlagParsingMode m) { return m != FlagParsingMode::kPostfix; }

// A contradictory definition, found while setting an application up.
class DefinitionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct Alias {
  std::string Name;
  bool Hidden = false;
  std::string String() const { return Name; }
};

struct Author {
  std::string Name;
  std::string Email;
  std::string String() const { return Email.empty() ? Name : Name + " <" + Email + ">"; }
};

struct License {
  std::string Package;
  std::string License;
  std::string Version;
};

class CommandCategory {
 public:
  virtual ~CommandCategory() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<CommandPtr> VisibleCommands() const = 0;
};
using CommandCategoryPtr = std::shared_ptr<CommandCategory>;

class CommandCategories {
 public:
  virtual ~CommandCategories() = default;
  virtual void AddCommand(const std::string& category, CommandPtr command) = 0;
  virtual std::vector<CommandCategoryPtr> Categories() const = 0;
};

class commandCategory final : public CommandCategory {
 public:
  explicit commandCategory(std::string name) : name(std::move(name)) {}
  std::string Name() const override { return name; }
  std::vector<CommandPtr> VisibleCommands() const override;

  std::string name;
  std::vector<CommandPtr> commands;
};

class commandCategories final : public CommandCategories {
 public:
  void AddCommand(const std::string& category, CommandPtr command) override;
  std::vector<CommandCategoryPtr> Categories() const override;
  // Sorts the categories by name (byte order).
  void Sort();

 private:
  std::vector<std::shared_ptr<commandCategory>> list_;
};

class Command : public std::enable_shared_from_this<Command> {
 public:
  std::string Name;
  std::vector<std::shared_ptr<Alias>> Aliases;
  std::string Usage;
  std::string UsageText;
  std::string Description;
  std::string Category;
  ShellCompleteFunc ShellComplete;
  BeforeFunc Before;
  AfterFunc After;
  ActionFunc Action;
  OnUsageErrorFunc OnUsageError;
  std::vector<CommandPtr> Subcommands;
  std::vector<FlagPtr> Flags;
  ArgDefinition Args;
  FlagParsingMode FlagParsing = FlagParsingMode::kPostfix;
  bool HideHelp = false;
  std::function<bool()> Hidden;  // absent: visible
  std::string HelpName;
  std::vector<std::string> commandNamePath;

  std::string FullName() const;
  std::vector<std::string> Names() const;
  bool HasName(const std::string& name) const;
  std::string PreferredName() const;
  const ArgDefinition& Arguments() const { return Args; }
  std::vector<FlagPtr> VisibleFlags() const { return visibleFlags(Flags); }
  bool IsHidden() const { return Hidden && Hidden(); }
  std::vector<std::string> PredictArgs(Context& ctx, const CompletionRequest& req);

  Err Run(Context& parent);
  // Runs with StdConsole and StdErrOutput writing into one buffer.
  std::pair<std::string, Err> RunQuiet(Context& parent);

 private:
  Err startApp(Context& parent);
};

class Application {
 public:
  std::string Name;
  std::string HelpName;
  std::string Usage;
  std::string UsageText;
  std::string Version;
  std::string Channel;
  std::string Description;
  std::vector<CommandPtr> Commands;
  std::vector<FlagPtr> Flags;
  std::vector<std::string> FlagEnvPrefix;
  bool DisableShellAutoCompletion = false;
  bool HideHelp = false;
  bool HideVersion = false;
  bool HideAbout = false;
  std::shared_ptr<CommandCategories> Categories;
  ShellCompleteFunc ShellComplete;
  BeforeFunc Before;
  AfterFunc After;
  ActionFunc Action;
  CommandNotFoundFunc CommandNotFound;
  OnUsageErrorFunc OnUsageError;
  std::string BuildDate;
  std::vector<std::shared_ptr<Author>> Authors;
  std::string Copyright;
  std::function<std::vector<License>()> Licenses;
  std::shared_ptr<io::Writer> Writer;
  std::shared_ptr<io::Writer> ErrWriter;
  console::SentryOptions SentryOptions;
  // The user and extra values sent with reports (SetUserContext, SetRavenExtra).
  std::map<std::string, std::string> ReportUser;
  std::map<std::string, std::string> ReportExtra;

  // Fills the defaults once.
  void Setup();
  // Runs with the program name first.
  Err Run(const std::vector<std::string>& arguments);
  Err RunAsSubcommand(Context& parent);

  CommandPtr Command(const std::string& name) const;
  CommandCategoryPtr Category(const std::string& name) const;
  std::vector<CommandCategoryPtr> VisibleCategories() const;
  std::vector<CommandPtr> VisibleCommands() const;
  std::vector<FlagPtr> VisibleFlags() const { return visibleFlags(Flags); }
  void RegisterCommand(CommandPtr c);

  // Reports (when set up to) and prints the error, then ends through ExitFunc.
  void HandleExitCoder(const Err& e);
  // Sends the error to the report server, if any; the error as it then stands.
  Err handleSentryReporting(const Err& e);
  // None without a report server or in a development run.
  Result<std::shared_ptr<SentryClient>> GetSentryClient() const;
  // The user and extra values sent with reports.
  void SetUserContext(std::map<std::string, std::string> user);
  void SetRavenExtra(const std::string& key, std::string value);
  // Flags whose values are masked in the arguments a report carries.
  std::vector<std::string> SecretFlags;

  bool didSetup = false;
};

// Process-wide built-in commands (category "self").
CommandPtr& BuiltinHelpCommand();
CommandPtr& SubHelpCommand();
CommandPtr& BuiltinAboutCommand();
CommandPtr& BuiltinVersionCommand();
CommandPtr& ShellSetupCommand();
CommandPtr& AutocompleteCommand();
bool Hide();

Err ShowAppAboutAction(Context& ctx);

// Parses the arguments of the application level; the flag set is given in any case.
std::pair<std::shared_ptr<FlagSet>, Err> parseAppArgs(Application& app,
                                                      const std::vector<std::string>& args);

}  // namespace korvane::console
