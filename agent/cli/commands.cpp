// Copyright korvane authors.
#include "agent/cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "agent/app/app.h"
#include "base/text.h"
#include "client/collector/signals.h"
#include "client/http/client.h"
#include "client/osversion/osversion.h"
#include "console/startup.h"

namespace korvane::cli {
namespace {

using FlagsFn = void (*)(agentapp::FlagParser&, Config&);

class FnCommand final : public Command {
 public:
  FnCommand(Config& c, std::string name, std::string description, std::string help, bool hidden,
            int (*fn)(Config&), FlagsFn flags)
      : config_(c),
        name_(std::move(name)),
        description_(std::move(description)),
        help_(help.empty() ? description_ : std::move(help)),
        hidden_(hidden),
        fn_(fn),
        flags_(flags) {}

  std::string Description() const override { return description_; }
  int Fn(Config& c) override { return fn_(c); }
  std::string Help() const override { return help_; }
  bool Hidden() const override { return hidden_; }
  std::string Name() const override { return name_; }

  void RegisterFlags(agentapp::FlagSet& fs) override {
    if (!flags_) return;
    agentapp::FlagParser own(name_);
    flags_(own, config_);
    own.VisitAll([&](const agentapp::Flag& f) {
      if (fs.Fs.Lookup(f.Name) == nullptr) (void)fs.Fs.Var(f.Val, f.Name, f.Usage);
    });
  }

 private:
  Config& config_;
  std::string name_, description_, help_;
  bool hidden_;
  int (*fn_)(Config&);
  FlagsFn flags_;
};

constexpr char kUpgradeDocumentation[] = "https://korvane.example/docs/upgrade";

std::string tabs(size_t n) { return std::string(n, '\t'); }

// The command list, aligned as a tab writer with tab width 8 and tab padding does.
std::string commandList(std::vector<Command*> commands) {
  constexpr size_t kTabWidth = 8;
  size_t width = 0;
  for (Command* cmd : commands) width = std::max(width, 2 + cmd->Name().size());
  const size_t cell = (width + kTabWidth - 1) / kTabWidth * kTabWidth;
  std::string out;
  for (Command* cmd : commands) {
    const size_t text = 2 + cmd->Name().size();
    out += "  " + cmd->Name() + tabs((cell - text + kTabWidth - 1) / kTabWidth) +
           cmd->Description() + "\n";
  }
  return out;
}

}  // namespace

void printDeprecationNotice() {
  // The style is closed before the line end, so that no colour code follows
  // the last line and nothing written later inherits the style.
  console::Eprintln(
      std::string("\n<comment>Deprecation notice:\n  korvane v1 is deprecated and will sunset on "
                  "September 1st, 2021. Consider upgrading to v2 soon.\n  Read more: ") +
      kUpgradeDocumentation + "</>");
}

void RegisterCommands(Config& c) {
  auto add = [&](const char* name, const char* description, const char* help, bool hidden,
                 int (*fn)(Config&), FlagsFn flags) {
    c.RegisterCommand(std::make_unique<FnCommand>(c, name, description, help, hidden, fn, flags));
  };
  add("agent", "Run the agent", "", false, cmdAgent, agentFlags);
  add("upload", "Upload profile", "Upload profile\n\nkorvane upload <filename>", true, cmdUpload,
      nullptr);
  add("bootstrap-tests", "Bootstraps a .korvane.yaml skeleton for your Korvane tests", "", false,
      cmdBootstrapTests, nullptr);
  add("version", "Print the version number", "", false, cmdVersion, nullptr);
  add("status", "[deprecated] Print reference profiles status", "", true, cmdStatus, nullptr);
  add("run", "Run a program to profile",
      "Run a program, setting the environment variables for profiling\n\nkorvane run <command>",
      false, cmdRun, runFlags);
  add("config", "Configure this utility", "", false, cmdConfig, configFlags);
  add("help", "Provide help", "", false, cmdHelp, nullptr);
  add("curl", "Profile a URL via curl",
      "Profile a URL via curl (see `man curl` for additional options)\n\nkorvane curl "
      "<url-and-options>",
      false, cmdCurl, curlFlags);
  add("build-trigger", "Trigger a build",
      "Trigger a build\n\nkorvane build-trigger <endpoint> -env <env-uuid>", false, cmdBuildTrigger,
      buildTriggerFlags);
  add("install-php-probe", "Install the PHP probe", "", true, cmdInstallPhpProbe,
      installPhpProbeFlags);
}

int cmdHelp(Config& c) {
  // The help is this command's printout: cut short, it fails the run
  // (untold: standard error, where it goes, is what failed).
  auto err = agentapp::StderrWriter();
  Status written;
  auto print = [&](const std::string& text) {
    if (written.ok()) written = err->Write(text);
  };
  print(fmt::format("Usage: {} command [options]\n", c.ExecName));
  print(fmt::format("See '{} help <command>' to read about command options\n", c.ExecName));

  Command* named = nullptr;
  if (c.Args.size() >= 2 && c.Args[0] == "help") named = c.GetCommand(c.Args[1]);
  if (named) {
    print(
        fmt::format("\nHelp for the {} command:\n{}\n", text::Quote(named->Name()), named->Help()));
    auto fresh = agentapp::NewFlagSet(c.ExecName);
    named->RegisterFlags(*fresh);
    bool any = false;
    fresh->Fs.VisitAll([&](const agentapp::Flag&) { any = true; });
    if (any) print("\nCommand specific options:\n" + fresh->UsageText());
  } else {
    print("\nAvailable commands:\n");
    std::stable_sort(c.Commands.begin(), c.Commands.end(),
                     [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    std::vector<Command*> shown;
    for (const auto& cmd : c.Commands) {
      if (!cmd->Hidden()) shown.push_back(cmd.get());
    }
    print(commandList(shown));
  }
  print("\nGlobally available options:\n" + agentapp::GlobalFlagSet().UsageText());
  return written.ok() ? 0 : agentapp::kExitError;
}

int cmdVersion(Config& c) {
  (void)agentapp::StdoutWriter()->Write(fmt::format("{} {} {} {} {} {}\n", c.ExecName, kVersion,
                                                    "linux", "amd64", "gcc", kBuildDate));
  return 0;
}

int cmdStatus(Config& c) {
  c.writeWarning("The 'status' command is deprecated and will be removed in a future version.\n");
  return 0;
}

void watchInterrupts(Config& c, collector::Collector& col, std::stop_source& interrupts,
                     panichandler::Tasks& tasks) {
  // The relay of a Ctrl-C to the running command interrupts first, so the log
  // is off before the command's end can be logged. Both the relay and the
  // watch below see one Ctrl-C: the collector takes the log off once.
  col.OnInterrupt = [&c] {
    auto handlers = c.Logger->Handlers();
    if (!handlers.empty()) c.Logger->RemoveHandler(handlers.front().get());
  };
  tasks.Go([&c, &col, &interrupts](std::stop_token stop) {
    std::stop_callback ending(stop, [&interrupts] { interrupts.request_stop(); });
    const std::stop_token watch = interrupts.get_token();
    auto sigs = collector::Subscribe({SIGINT});
    if (!sigs.ok()) {
      c.Logger->Error(fmt::format("Ctrl-C will not stop the runs: {}\n", sigs.status().message()));
      return;
    }
    while ((*sigs)->C().Receive(watch)) col.Interrupt();
  });
}

int realMain(Config& c, const std::vector<std::string>& args) {
  std::vector<std::string> names = c.GetCommandNames();
  const std::vector<std::string> fixed = agentapp::FixArgs(args, names, *c.Flags);
  if (Status s = agentapp::ParseArgs(*c.Flags, fixed); !s.ok()) {
    const bool help = agentapp::FlagParser::IsErrHelp(s);
    if (help) {
      // FixArgs put the request right before the command word: describe that
      // command, and run nothing.
      c.Args = {"help"};
      for (const std::string& left : c.Flags->Fs.Args()) {
        if (!left.empty() && left[0] == '-') continue;
        if (c.GetCommand(left)) c.Args.push_back(left);
        break;
      }
    }
    const int shown = cmdHelp(c);
    printDeprecationNotice();
    return help ? shown : 1;
  }
  c.Args = c.Flags->Fs.Args();
  if (c.Args.empty()) {
    cmdHelp(c);
    printDeprecationNotice();
    return 1;
  }
  Status osErr;
  const std::string os = osversion::GetOSString(&osErr);
  if (!osErr.ok())
    c.Logger->Debug(fmt::format("Could not get full OS info: {}\n", osErr.message()));
  c.UserAgent = fmt::format("Korvane CLI/{} ({}) {}", kVersion, os, kBuildDate);

  c.Command = c.Args[0];
  Command* cmd = c.GetCommand(c.Command);
  if (!cmd) {
    cmdHelp(c);
    printDeprecationNotice();
    return 1;
  }
  // A cut printout is told before the notice, which ends every run.
  const int code = agentapp::CheckStdout(cmd->Fn(c));
  if (!c.EndAtOnce) printDeprecationNotice();
  return code;
}

}  // namespace korvane::cli
