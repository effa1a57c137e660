// Copyright korvane authors.

#include "console/flags_builtin.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/mutex.h"
#include "base/text.h"
#include "console/application.h"
#include "console/context.h"
#include "console/startup.h"
#include "terminal/terminal.h"

namespace korvane::console {

namespace {

// A non-empty candidates list becomes the completion answer for every request; an empty one leaves
// ArgsPredictor unset.
std::shared_ptr<BoolFlag> boolFlag(std::string name, std::vector<std::string> aliases,
                                   std::string usage, std::vector<std::string> candidates) {
  auto f = std::make_shared<BoolFlag>();
  f->Name = std::move(name);
  f->Aliases = std::move(aliases);
  f->Usage = std::move(usage);
  if (!candidates.empty()) {
    f->ArgsPredictor = [candidates](Context&, const CompletionRequest&) { return candidates; };
  }
  return f;
}

}  // namespace

// Created on first call; the returned reference lets an application replace or empty the flag.
std::shared_ptr<BoolFlag>& BuiltinHelpFlag() {
  static std::shared_ptr<BoolFlag> f = boolFlag("help", {"h"}, "Show help", {});
  return f;
}

std::shared_ptr<BoolFlag>& BuiltinVersionFlag() {
  static std::shared_ptr<BoolFlag> f = boolFlag("V", {}, "Print the version", {});
  return f;
}

std::shared_ptr<BoolFlag>& BuiltinAnsiFlag() {
  static std::shared_ptr<BoolFlag> f = boolFlag("ansi", {}, "Force ANSI output", {"true", ""});
  return f;
}

std::shared_ptr<BoolFlag>& BuiltinNoAnsiFlag() {
  static std::shared_ptr<BoolFlag> f =
      boolFlag("no-ansi", {}, "Disable ANSI output", {"true", "false", ""});
  return f;
}

std::shared_ptr<BoolFlag>& BuiltinNoInteractionFlag() {
  static std::shared_ptr<BoolFlag> f =
      boolFlag("no-interaction", {}, "Disable all interactions", {"true", "false", ""});
  return f;
}

// ---- verbosity

std::vector<std::string> verbosityFlagImpl::ShortForms() const {
  std::vector<std::string> out;
  if (data_->ShortAlias.empty()) return out;
  // The number of forms is two fewer than the verbosity levels, and each form repeats the alias
  // once more. With three forms, alias "v" gives "v", "vv" and "vvv". An empty alias gives no
  // forms.
  const int n = static_cast<int>(VerbosityLevels().size()) - 2;
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += data_->ShortAlias;
    out.push_back(s);
  }
  return out;
}

Status verbosityFlagImpl::Apply(FlagSet& set) {
  // The default is taken from the current log level at each Apply, not when the record is built.
  data_->DefaultValue = GetLogLevel();
  if (!data_->Name.empty()) {
    auto v = std::make_shared<logLevelValue>();
    data_->Destination = v;
    KVN_RETURN_IF_ERROR(set.Var(v, data_->Name, data_->Usage));
  }
  for (const auto& a : data_->Aliases) {
    // Each alias, given alone, sets the named flag to "3".
    KVN_RETURN_IF_ERROR(
        set.Var(std::make_shared<logLevelShortcutValue>(&set, data_->Name, "3"), a, ""));
  }
  auto shorts = ShortForms();
  // Short form i sets level i + 2: "v" gives 2, "vv" gives 3 and "vvv" gives 4.
  for (size_t i = 0; i < shorts.size(); ++i) {
    KVN_RETURN_IF_ERROR(
        set.Var(std::make_shared<logLevelShortcutValue>(&set, data_->Name, std::to_string(i + 2)),
                shorts[i], ""));
  }
  return Status::OK();
}

std::vector<std::string> verbosityFlagImpl::Names() const {
  std::vector<std::string> out;
  if (!data_->Name.empty()) out.push_back(data_->Name);
  for (const auto& a : data_->Aliases) out.push_back(a);
  for (auto& s : ShortForms()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> verbosityFlagImpl::PredictArgs(Context&, const CompletionRequest&) const {
  return {"1", "2", "3", "4"};
}

std::string verbosityFlagImpl::String() const {
  // The short forms share one dash ("-v|vv|vvv"), or two dashes when the alias is longer than one
  // letter. Aliases and then the name follow, each with "-" if it is one letter and "--"
  // otherwise.
  const std::string dash = data_->ShortAlias.size() > 1 ? "--" : "-";
  std::string names;
  auto shorts = ShortForms();
  if (!shorts.empty()) names = dash + text::Join(shorts, "|");
  auto add = [&](const std::string& n) {
    if (n.empty()) return;
    if (!names.empty()) names += ", ";
    names += (n.size() == 1 ? "-" : "--") + n;
  };
  for (const auto& a : data_->Aliases) add(a);
  add(data_->Name);
  std::string usage = text::ReplaceAll(data_->Usage, "`", "");
  return fmt::format("<info>{}</>\t{}", names, text::TrimSpace(usage));
}

FlagPtr VerbosityAsFlag(const std::shared_ptr<verbosityFlag>& data) {
  static Mutex mu;
  static std::shared_ptr<verbosityFlag> lastData KVN_GUARDED_BY(mu);
  static FlagPtr lastFlag KVN_GUARDED_BY(mu);
  MutexLock lock(mu);
  if (!data) return nullptr;
  // One flag object is cached for the last record seen; a different record replaces it, so
  // switching between records builds a new object each time.
  if (data != lastData) {
    lastData = data;
    lastFlag = std::make_shared<verbosityFlagImpl>(data);
  }
  return lastFlag;
}

Status logLevelValue::Set(std::string_view t) {
  // A base-10 number sets the verbosity. Any other text is upper-cased and compared with
  // severities 0 to 8. When none match, the number's parse error is returned.
  auto n = text::ParseInt(t, 10, 64);
  if (n.ok()) return SetLogLevel(static_cast<int>(*n));
  const std::string upper = text::ToUpper(t);
  for (int s = 0; s <= 8; ++s) {
    if (upper == log::String(static_cast<log::Severity>(s))) {
      LogHandler()->SetSeverity(static_cast<log::Severity>(s));
      return Status::OK();
    }
  }
  return n.status();
}

std::string logLevelValue::String() const {
  auto h = LogHandler();
  // Without a log handler the value prints as "UNKNOWN".
  return h ? log::String(h->GetSeverity()) : "UNKNOWN";
}

int logLevelValue::Get() const { return GetLogLevel(); }

Status logLevelShortcutValue::Set(std::string_view t) {
  // Given alone (empty or "true"), the shortcut sets its target flag to the fixed level; any other
  // text is passed to the target as its value.
  if (t.empty() || t == "true") return set_->Set(target_, logLevel_);
  return set_->Set(target_, t);
}

// ---- quiet

Status quietFlagImpl::Apply(FlagSet& set) {
  return set.Var(std::make_shared<quietValue>(data_.app), data_.Name, data_.Usage);
}

std::vector<std::string> quietFlagImpl::PredictArgs(Context&, const CompletionRequest&) const {
  return {"true", "false", ""};
}

std::string quietFlagImpl::String() const { return stringifyGeneralFlag(*this); }

FlagPtr QuietForApp(const quietFlag& q, Application* app) {
  // The record is copied, so binding the application leaves the shared record unchanged; app may
  // be null.
  quietFlag copy = q;
  copy.app = app;
  return std::make_shared<quietFlagImpl>(std::move(copy));
}

Status quietValue::Set(std::string_view t) {
  auto v = text::ParseBool(t);
  // A text that is not a boolean returns the parse error before any console is changed.
  if (!v.ok()) return v.status();
  // True installs a console whose outputs discard everything and turns interaction off; false
  // restores the start-up console and turns interaction back on.
  if (*v) {
    SetStdConsole(NewBufferedConsoleOutput(std::make_shared<io::DiscardWriter>(),
                                           std::make_shared<io::DiscardWriter>()));
    StdInput()->SetInteractive(false);
  } else {
    SetStdConsole(StartupConsole());
    StdInput()->SetInteractive(true);
  }
  // Error and dump output follow the current console's stderr in both cases.
  SetStdErrOutput(StdConsole()->Stderr);
  SetDumpOutput(StdConsole()->Stderr);
  if (app_) {
    app_->Writer = StdConsole();
    app_->ErrWriter = StdErrOutput();
  }
  return Status::OK();
}

bool quietValue::Get() const {
  auto c = StdConsole();
  // Quiet is read back from whether stdout's writer is a DiscardWriter, so it reports any console
  // built that way.
  return c && dynamic_cast<io::DiscardWriter*>(c->Stdout->writer().get()) != nullptr;
}

// ---- output control

void configureIO(Application&, Context& ctx) {
  // --ansi wins over --no-ansi, which wins over NO_COLOR. NO_COLOR turns decoration off whenever
  // it exists, even if empty. With none of them, decoration is left alone.
  if (ctx.IsSet("ansi")) {
    StartupConsole()->SetDecorated(ctx.Bool("ansi"));
  } else if (ctx.IsSet("no-ansi")) {
    StartupConsole()->SetDecorated(!ctx.Bool("no-ansi"));
  } else if (std::getenv("NO_COLOR") != nullptr) {
    StartupConsole()->SetDecorated(false);
  }
  // An explicit --no-interaction decides. Otherwise, input that is not a terminal turns
  // interaction off, and a terminal leaves it unchanged.
  if (ctx.IsSet("no-interaction")) {
    StdInput()->SetInteractive(!ctx.Bool("no-interaction"));
  } else if (!terminal::IsInteractive(StdInput().get())) {
    StdInput()->SetInteractive(false);
  }
}

}  // namespace korvane::console
