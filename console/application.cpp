// Copyright korvane authors.

#include "console/application.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "console/binary.h"
#include "console/errors.h"
#include "console/flags_builtin.h"
#include "console/help.h"
#include "console/parse.h"
#include "console/sentry_log_handler.h"
#include "console/startup.h"
#include "console/tabwriter.h"

namespace korvane::console {

// Actions of the completion commands, defined with the completion support.
Err DefaultAppComplete(Context& ctx);
Err shellSetupAction(Context& ctx);

namespace {

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

void write(const std::shared_ptr<io::Writer>& w, std::string_view s) {
  if (w) (void)w->Write(s);
}

template <typename T>
bool hasSame(const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& x) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

template <typename T>
void prependOnce(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& x) {
  if (x && !hasSame(list, x)) list.insert(list.begin(), x);
}

std::shared_ptr<Arg> optionalArg(std::string name, bool slice = false) {
  auto a = std::make_shared<Arg>();
  a->Name = std::move(name);
  a->Optional = true;
  a->Slice = slice;
  return a;
}

std::shared_ptr<Alias> alias(std::string name) {
  auto a = std::make_shared<Alias>();
  a->Name = std::move(name);
  return a;
}

// Joins an After failure to the run's error.
Err joinAfter(Err err, Err after) {
  if (!after) return err;
  if (!err) return after;
  return newMultiError({err, after});
}

bool anyNameSet(const FlagPtr& f, Context& ctx) {
  if (!f) return false;
  for (const auto& n : f->Names()) {
    if (ctx.IsSet(n)) return true;
  }
  return false;
}

bool helpAsked(Context& ctx) { return ctx.Bool("h") || ctx.Bool("help"); }

}  // namespace

bool Hide() { return true; }

// ---- categories

std::vector<CommandPtr> commandCategory::VisibleCommands() const {
  std::vector<CommandPtr> out;
  for (const auto& c : commands) {
    if (!c->IsHidden()) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CommandPtr& a, const CommandPtr& b) { return a->Name < b->Name; });
  return out;
}

void commandCategories::AddCommand(const std::string& category, CommandPtr command) {
  for (auto& c : list_) {
    if (c->name == category) {
      c->commands.push_back(std::move(command));
      return;
    }
  }
  auto c = std::make_shared<commandCategory>(category);
  c->commands.push_back(std::move(command));
  list_.push_back(std::move(c));
}

std::vector<CommandCategoryPtr> commandCategories::Categories() const {
  return {list_.begin(), list_.end()};
}

void commandCategories::Sort() {
  std::stable_sort(list_.begin(), list_.end(),
                   [](const auto& a, const auto& b) { return a->name < b->name; });
}

// ---- commands

std::string Command::FullName() const {
  if (!commandNamePath.empty()) return text::Join(commandNamePath, " ");
  if (!Category.empty()) return Category + ":" + Name;
  return Name;
}

std::vector<std::string> Command::Names() const {
  std::vector<std::string> out;
  out.push_back(Category.empty() ? Name : Category + ":" + Name);
  for (const auto& a : Aliases) {
    if (!a->Hidden) out.push_back(a->Name);
  }
  return out;
}

bool Command::HasName(const std::string& name) const {
  if (Category.empty() ? name == Name : name == Category + ":" + Name) return true;
  for (const auto& a : Aliases) {
    if (a->Name == name) return true;
  }
  return false;
}

std::string Command::PreferredName() const {
  auto names = Names();
  std::string n = names.size() > 1 ? names[1] : FullName();
  if (!n.empty()) return n;
  std::vector<std::string> all;
  for (const auto& a : Aliases) all.push_back(a->Name);
  return text::Join(all, ", ");
}

std::vector<std::string> Command::PredictArgs(Context& ctx, const CompletionRequest& req) {
  return ShellComplete ? ShellComplete(ctx, req) : std::vector<std::string>{};
}

Err Command::Run(Context& parent) {
  if (!Subcommands.empty()) return startApp(parent);
  Application& app = *parent.App;
  if (!HideHelp && BuiltinHelpFlag() && !hasFlag(Flags, BuiltinHelpFlag()))
    Flags.push_back(BuiltinHelpFlag());

  std::vector<std::string> args;
  if (parent.flagSet && !parent.flagSet->Args().empty()) {
    args.assign(parent.flagSet->Args().begin() + 1, parent.flagSet->Args().end());
  }
  auto [set, err] = parseCommandArgs(*this, args, app.FlagEnvPrefix);
  Context ctx(&app, set, &parent);
  ctx.Command = shared_from_this();
  if (!err) err = checkFlagsValidity(Flags, *set, ctx);
  if (!err) err = checkRequiredArgs(*this, ctx);
  if (err) {
    if (OnUsageError) {
      err = OnUsageError(parent, err, false);
      app.HandleExitCoder(err);
      return err;
    }
    (void)ShowCommandHelp(parent, FullName());
    write(app.Writer, "\n");
    return std::make_shared<IncorrectUsageError>(err);
  }

  if (helpAsked(ctx)) {
    (void)ShowCommandHelp(ctx, FullName());
    return nullptr;
  }
  if (Before) {
    if (Err b = Before(ctx)) {
      (void)ShowCommandHelp(parent, FullName());
      app.HandleExitCoder(b);
      err = b;
    }
  }
  if (!err && Action) {
    err = Action(ctx);
    app.HandleExitCoder(err);
  }
  if (After) {
    if (Err a = After(ctx)) {
      app.HandleExitCoder(err);
      err = joinAfter(err, a);
    }
  }
  return err;
}

std::pair<std::string, Err> Command::RunQuiet(Context& parent) {
  auto buf = std::make_shared<io::StringWriter>();
  auto oldConsole = StdConsole();
  auto oldErr = StdErrOutput();
  auto pair = NewBufferedConsoleOutput(buf, buf);
  SetStdConsole(pair);
  SetStdErrOutput(pair->Stderr);
  struct Restore {
    std::shared_ptr<ConsoleOutput> c;
    std::shared_ptr<Output> e;
    ~Restore() {
      SetStdConsole(c);
      SetStdErrOutput(e);
    }
  } restore{oldConsole, oldErr};
  Err err = Run(parent);
  return {buf->str(), err};
}

Err Command::startApp(Context& parent) {
  const Application& pa = *parent.App;
  Application app;
  app.Name = pa.Name + " " + Name;
  app.HelpName = HelpName.empty() ? "" : app.Name;
  app.Usage = Usage;
  app.Description = Description;
  app.Commands = Subcommands;
  app.Flags = Flags;
  app.HideHelp = HideHelp;
  app.Before = Before;
  app.After = After;
  app.Action = Action ? Action : SubHelpCommand()->Action;
  app.CommandNotFound = pa.CommandNotFound;
  app.Version = pa.Version;
  app.HideVersion = pa.HideVersion;
  app.BuildDate = pa.BuildDate;
  app.Writer = pa.Writer;
  app.ErrWriter = pa.ErrWriter;
  app.ReportUser = pa.ReportUser;
  app.ReportExtra = pa.ReportExtra;
  app.DisableShellAutoCompletion = pa.DisableShellAutoCompletion;
  auto cats = std::make_shared<commandCategories>();
  for (const auto& sub : Subcommands) {
    cats->AddCommand(sub->Category, sub);
    sub->commandNamePath = {Name, sub->Name};
  }
  cats->Sort();
  app.Categories = cats;
  return app.RunAsSubcommand(parent);
}

// ---- built-in commands

CommandPtr& BuiltinHelpCommand() {
  static CommandPtr c = [] {
    auto c = std::make_shared<console::Command>();
    c->Name = "help";
    c->Aliases = {alias("help"), alias("list")};
    c->Usage = "Display help for a command or a category of commands";
    c->Category = "self";
    c->Args = {optionalArg("command")};
    c->Action = ShowAppHelpAction;
    return c;
  }();
  return c;
}

CommandPtr& SubHelpCommand() {
  static CommandPtr c = [] {
    auto c = std::make_shared<console::Command>();
    c->Name = "help";
    c->Aliases = {alias("help")};
    c->Usage = "Show a list of commands or help for one command";
    c->Category = "self";
    c->Args = {optionalArg("command")};
    c->Action = [](Context& ctx) -> Err {
      if (ctx.Args().Present()) return ShowCommandHelp(ctx, ctx.Args().first());
      return ShowSubcommandHelp(&ctx);
    };
    return c;
  }();
  return c;
}

CommandPtr& BuiltinAboutCommand() {
  static CommandPtr c = [] {
    auto c = std::make_shared<console::Command>();
    c->Name = "about";
    c->Usage = "Display legal information";
    c->Category = "self";
    c->Action = ShowAppAboutAction;
    return c;
  }();
  return c;
}

CommandPtr& BuiltinVersionCommand() {
  static CommandPtr c = [] {
    auto c = std::make_shared<console::Command>();
    c->Name = "version";
    c->Aliases = {alias("version")};
    c->Usage = "Display the application version";
    c->Category = "self";
    c->Action = [](Context& ctx) -> Err {
      VersionRenderer()(ctx);
      return nullptr;
    };
    return c;
  }();
  return c;
}

CommandPtr& ShellSetupCommand() {
  static CommandPtr c = [] {
    auto c = std::make_shared<console::Command>();
    c->Name = "shell-setup";
    c->Usage = "Install/uninstalls shell completion supports";
    c->Category = "self";
    auto uninstall = std::make_shared<BoolFlag>();
    uninstall->Name = "uninstall";
    uninstall->Usage = "Uninstalls completion support";
    auto silent = std::make_shared<BoolFlag>();
    silent->Name = "silent";
    c->Flags = {uninstall, silent};
    c->Hidden = Hide;
    c->Action = shellSetupAction;
    return c;
  }();
  return c;
}

CommandPtr& AutocompleteCommand() {
  static CommandPtr c = [] {
    auto c = std::make_shared<console::Command>();
    c->Name = "autocomplete";
    c->Description = "Run autocompletion support";
    c->Category = "self";
    auto zsh = std::make_shared<BoolFlag>();
    zsh->Name = "zsh";
    zsh->Hidden = true;
    c->Flags = {zsh};
    c->Args = {optionalArg("args", true)};
    c->FlagParsing = FlagParsingMode::kPrefix;
    c->Hidden = Hide;
    c->Action = DefaultAppComplete;
    return c;
  }();
  return c;
}

Err ShowAppAboutAction(Context& ctx) {
  Application& app = *ctx.App;
  HelpData data;
  data.app = &app;
  if (app.Writer) HelpRenderer()(*app.Writer, AboutText(), data);
  if (!app.Licenses) return nullptr;
  auto licenses = app.Licenses();
  if (licenses.empty()) return nullptr;
  std::string s = fmt::format(
      "\n{} has been made possible thanks to following Open-Source software:\n", app.Name);
  std::string rows;
  for (const auto& l : licenses) rows += " " + l.Package + "\t" + l.License + "\n";
  s += TabAlign(rows, TabOptions{1, 4, 2, ' '});
  if (!app.Writer) return nullptr;
  return FromStatus(app.Writer->Write(s));
}

// ---- application

void Application::Setup() {
  if (didSetup) return;
  didSetup = true;
  if (SentryOptions.DSN.empty() || IsDevelopmentRun()) DisableSentry();

  if (BuildDate.empty()) BuildDate = rfc3339Now();
  if (Name.empty()) Name = CurrentBinaryName();
  if (HelpName.empty()) HelpName = Name;
  if (Usage.empty()) Usage = "A new cli application";
  if (Version.empty()) Version = "0.0.0";
  if (Channel.empty()) Channel = "dev";
  if (!Action) Action = ShowAppHelpAction;
  if (!Writer) Writer = StdConsole();
  if (!ErrWriter) ErrWriter = StdErrOutput();

  if (!HideVersion) prependOnce<Flag>(Flags, BuiltinVersionFlag());
  if (BuiltinVerbosityFlag && !BuiltinVerbosityFlag->Name.empty()) {
    prependOnce(Flags, VerbosityAsFlag(BuiltinVerbosityFlag));
  }
  if (BuiltinQuietFlag && !BuiltinQuietFlag->Name.empty())
    Flags.insert(Flags.begin(), QuietForApp(*BuiltinQuietFlag, this));
  if (BuiltinNoInteractionFlag() && !BuiltinNoInteractionFlag()->Name.empty()) {
    prependOnce<Flag>(Flags, BuiltinNoInteractionFlag());
  }
  prependOnce<Flag>(Flags, BuiltinAnsiFlag());
  if (BuiltinNoAnsiFlag() && !BuiltinNoAnsiFlag()->Name.empty())
    prependOnce<Flag>(Flags, BuiltinNoAnsiFlag());

  auto builtinCommand = [&](const CommandPtr& c, bool hidden) {
    if (!hidden && c && !Command(c->Name)) prependOnce(Commands, c);
    if (BuiltinHelpCommand()) BuiltinHelpCommand()->Flags.clear();
  };
  builtinCommand(BuiltinHelpCommand(), HideHelp);
  builtinCommand(BuiltinAboutCommand(), HideAbout);
  builtinCommand(BuiltinVersionCommand(), HideVersion);

  prependOnce<Flag>(Flags, BuiltinHelpFlag());

  if (!DisableShellAutoCompletion) {
    prependOnce(Commands, ShellSetupCommand());
    prependOnce(Commands, AutocompleteCommand());
  }

  for (const auto& c : Commands) {
    if (c->HelpName.empty()) c->HelpName = HelpName + " " + c->FullName();
    checkFlagsUnicity(Flags, c->Flags, c->FullName());
    checkArgsModes(c->Args);
  }

  auto cats = std::make_shared<commandCategories>();
  for (const auto& c : Commands) cats->AddCommand(c->Category, c);
  cats->Sort();
  Categories = cats;
}

CommandPtr Application::Command(const std::string& name) const {
  for (const auto& c : Commands) {
    if (c && c->HasName(name)) return c;
  }
  return nullptr;
}

CommandCategoryPtr Application::Category(const std::string& name) const {
  if (!Categories) return nullptr;
  for (const auto& c : Categories->Categories()) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

std::vector<CommandCategoryPtr> Application::VisibleCategories() const {
  std::vector<CommandCategoryPtr> out;
  if (!Categories) return out;
  for (const auto& c : Categories->Categories()) {
    if (!c->VisibleCommands().empty()) out.push_back(c);
  }
  return out;
}

std::vector<CommandPtr> Application::VisibleCommands() const {
  std::vector<CommandPtr> out;
  for (const auto& c : Commands) {
    if (c && !c->IsHidden()) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CommandPtr& a, const CommandPtr& b) { return a->Name < b->Name; });
  return out;
}

void Application::RegisterCommand(CommandPtr c) {
  if (!hasSame(Commands, c)) Commands.push_back(std::move(c));
}

namespace {

ReportSource reportSource(const Application& app) {
  ReportSource src;
  src.Options = app.SentryOptions;
  src.AppVersion = app.Version;
  src.BuildDate = app.BuildDate;
  src.User = app.ReportUser;
  src.Extra = app.ReportExtra;
  if (app.Licenses) {
    for (const auto& l : app.Licenses()) src.Modules.emplace_back(l.Package, l.Version);
  }
  src.SecretFlags = app.SecretFlags;
  return src;
}

}  // namespace

Err Application::handleSentryReporting(const Err& e) {
  return console::handleSentryReporting(reportSource(*this), e);
}

Result<std::shared_ptr<SentryClient>> Application::GetSentryClient() const {
  return console::GetSentryClient(reportSource(*this));
}

void Application::SetUserContext(std::map<std::string, std::string> user) {
  ReportUser = std::move(user);
}

void Application::SetRavenExtra(const std::string& key, std::string value) {
  ReportExtra[key] = std::move(value);
}

void Application::HandleExitCoder(const Err& e) {
  if (!e) return;
  console::HandleExitCoder(handleSentryReporting(e));
}

Err Application::Run(const std::vector<std::string>& arguments) {
  Setup();
  try {
    Context ctx(this, nullptr, nullptr);
    std::vector<std::string> args;
    if (!arguments.empty()) args.assign(arguments.begin() + 1, arguments.end());
    auto [set, perr] = parseAppArgs(*this, args);
    ctx.flagSet = set;
    configureIO(*this, ctx);
    if (Err e = checkFlagsValidity(Flags, *set, ctx)) return e;
    if (perr) {
      Err e;
      if (OnUsageError) {
        e = OnUsageError(ctx, perr, false);
      } else {
        e = std::make_shared<IncorrectUsageError>(perr);
        ShowAppHelp(ctx);
        write(Writer, "\n");
      }
      HandleExitCoder(e);
      return e;
    }
    if (!ctx.Command && ctx.Args().Len() > 0) ctx.Command = Command(ctx.Args().first());

    Err err;
    if (Err b = Before ? Before(ctx) : nullptr) {
      write(Writer, fmt::format("{}\n\n", b->Error()));
      ShowAppHelp(ctx);
      HandleExitCoder(b);
      err = b;
    } else if (!HideHelp && anyNameSet(BuiltinHelpFlag(), ctx)) {
      err = ShowAppHelpAction(ctx);
      HandleExitCoder(err);
    } else if (!HideVersion && BuiltinVersionFlag() && !BuiltinVersionFlag()->Name.empty() &&
               anyNameSet(BuiltinVersionFlag(), ctx)) {
      VersionRenderer()(ctx);
    } else if (ctx.Command) {
      err = ctx.Command->Run(ctx);
      HandleExitCoder(err);
    } else {
      err = Action(ctx);
      HandleExitCoder(err);
    }
    if (After) err = joinAfter(err, After(ctx));
    return err;
  } catch (const DefinitionError&) {
    throw;
  } catch (...) {
    Err e = WrapPanic(std::current_exception());
    HandleExitCoder(e);
    return e;
  }
}

Err Application::RunAsSubcommand(Context& parent) {
  Setup();
  if (!Commands.empty() && BuiltinHelpCommand() && !Command(BuiltinHelpCommand()->Name) &&
      !HideHelp) {
    if (!hasSame(Commands, BuiltinHelpCommand())) Commands.push_back(BuiltinHelpCommand());
    if (BuiltinHelpFlag() && !hasFlag(Flags, BuiltinHelpFlag())) Flags.push_back(BuiltinHelpFlag());
  }
  for (const auto& c : Commands) {
    if (c->HelpName.empty()) c->HelpName = HelpName + " " + c->Name;
  }
  std::vector<std::string> args = parent.Args().Slice();
  if (!args.empty()) args.erase(args.begin());
  auto [set, perr] = parseAppArgs(*this, args);
  Context ctx(this, set, &parent);
  if (Err e = checkFlagsValidity(Flags, *set, ctx)) return e;
  if (perr) {
    write(Writer, fmt::format("{}\n\n", perr->Error()));
    if (!Commands.empty()) {
      (void)ShowSubcommandHelp(&ctx);
    } else {
      (void)ShowCommandHelp(parent, ctx.Args().first());
    }
    return perr;
  }
  if (helpAsked(ctx)) {
    if (!Commands.empty()) {
      checkSubcommandHelp(ctx);
    } else {
      checkCommandHelp(parent, ctx.Args().first());
    }
    return nullptr;
  }
  Err err;
  if (Err b = Before ? Before(ctx) : nullptr) {
    HandleExitCoder(b);
    err = b;
  } else if (CommandPtr c = ctx.Args().Present() ? Command(ctx.Args().first()) : nullptr) {
    err = c->Run(ctx);
  } else {
    err = Action(ctx);
    HandleExitCoder(err);
  }
  if (After) {
    if (Err a = After(ctx)) {
      HandleExitCoder(err);
      err = joinAfter(err, a);
    }
  }
  return err;
}

}  // namespace korvane::console
