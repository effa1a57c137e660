// Copyright korvane authors.
//
// korvane run: profiles a program (typically a PHP script) with an agent
// inside the client behind a relaying proxy; the program finds the signed
// query and the proxy's address in its environment. The finished profile is
// posted by a task of this command, then the summary is printed.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "agent/cli/commands.h"
#include "agent/cli/inprocess.h"
#include "base/text.h"
#include "client/collector/collector.h"
#include "client/collector/signals.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/proxy.h"
#include "console/formatter/formatter.h"
#include "console/startup.h"

extern char** environ;

namespace korvane::cli {
namespace {

// How long a failed program's relays may still take to end: they end with the
// program's connections, so only a process it left behind holds one longer.
constexpr std::chrono::seconds kSettleBound{10};

// The executable that the program name designates, as the child's "_" entry.
std::string findProgram(const std::string& name) {
  const auto executable = [](const std::string& p) {
    return ::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p);
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  for (const auto& dir : text::Split(path ? path : "", ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> childEnvironment(const std::string& program) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // The daemon's own credentials never reach a profiled program.
    if (text::HasPrefix(entry, "_=") || text::HasPrefix(name, "KORVANE_SERVER_")) continue;
    // This run's own values are appended below: an inherited one (from
    // `korvane agent`'s advice, say) would come first, and getenv takes the
    // first.
    if (name == "KORVANE_AGENT_SOCKET" || name == "KORVANE_QUERY") continue;
    env.push_back(entry);
  }
  if (const std::string found = findProgram(program); !found.empty()) env.push_back("_=" + found);
  return env;
}

}  // namespace

int cmdRun(Config& c) {
  if (c.Args.size() < 2) {
    c.Logger->Error("Error: No command provided on the command line");
    return 1;
  }
  const std::vector<std::string> program(c.Args.begin() + 1, c.Args.end());
  if (program[0] == "curl") {
    c.writeWarning(fmt::format(
        "You ran \"{0} run curl\". Did you want to run \"{0} curl\" instead?", c.ExecName));
  }
  for (int (Config::*step)() : {&Config::Validate, &Config::EnsureClientConfiguration,
                                &Config::AskCollabToken, &Config::AskSignature}) {
    if (int code = (c.*step)(); code != 0) return code;
  }

  int code = 0;
  // The agent is closed after the proxy when the command returns.
  auto local = LocalAgent::Start(c, probe::Source("tcp://:0"), /*withSpec=*/true, &code);
  if (!local) return code;
  const std::shared_ptr<probe::Agent>& agent = local->agent();

  std::vector<std::string> env = childEnvironment(program[0]);
  auto sw = std::make_shared<probe::SyncedWaiting>();
  const std::string query = c.Signature.String();
  std::shared_ptr<probe::Proxy> proxy =
      probe::NewProxy(probe::Source("tcp://:0"), agent->Addr(), query, c.Logger, sw);
  if (Status s = proxy->Listen(); !s.ok()) {
    c.Logger->Error(fmt::format("Error while starting agent proxy: {}\n", s.message()));
    env.push_back("KORVANE_AGENT_SOCKET=tcp://" + agent->Addr());
  } else {
    env.push_back("KORVANE_AGENT_SOCKET=tcp://" + proxy->Addr);
    local->Run(proxy);
  }
  // A refusal or a broken relay means no profile will come: it ends the wait
  // for the first item too.
  sw->OnError([items = &local->Items()] { (void)items->TrySend(false); });

  env.push_back("KORVANE_QUERY=" + query);

  auto col = collector::NewCollector(agentapp::StdinReader(), agentapp::StdoutWriter(),
                                     agentapp::StderrWriter(), c.Logger, nullptr);
  collector::Collector& collector = *col;
  collector.IgnoreExitStatus = c.IgnoreExitStatus;
  collector.DecodeResponse = [logger = c.Logger](collector::Collector& cc, int samples) {
    logger->TraceFn(
        [&] { return fmt::format("Command Stdout: {}\n", text::Quote(cc.CommandOut)); });
    logger->TraceFn(
        [&] { return fmt::format("Command Stderr: {}\n", text::Quote(cc.CommandErr)); });
    return collector::Collector::DefaultDecoder(cc, samples);
  };
  collector.RedefSpec = [](collector::Collector&, std::vector<std::string> args,
                           std::vector<std::string> e) {
    for (auto& entry : e) {
      if (text::HasPrefix(entry, "KORVANE_QUERY=")) {
        entry = text::ReplaceAll(entry, "flag_timespan=1", "flag_timespan=0");
        break;
      }
    }
    return std::make_pair(std::move(args), std::move(e));
  };

  // Declared after what they use: joined before it goes.
  std::stop_source interrupts;
  panichandler::Tasks tasks(c.Logger);
  // Each interrupt stops further runs; the first also silences the log.
  watchInterrupts(c, collector, interrupts, tasks);
  // The shutdown order ends the collection and the watch for interrupts.
  tasks.Go([&collector, &interrupts](std::stop_token stop) {
    if (!agentapp::ShutdownChan().Receive(stop)) return;
    collector.Stop(false);
    (void)agentapp::ExitChan().Send(agentapp::Exit(collector.CommandStatus, Status::OK()), stop);
    interrupts.request_stop();
  });
  tasks.Go([&collector, program, env, samples = static_cast<int>(c.Samples)](std::stop_token stop) {
    Status s = collector.Collect(program, env, samples);
    if (!s.ok()) console::Eprintfln("<error>{}</>", formatter::EscapeText(s.message()));
    (void)agentapp::ShutdownChan().Send(true, stop);
  });

  auto exit = agentapp::ExitChan().Receive();
  const int exitCode = exit ? exit->Code() : 1;
  c.Logger->Debug(fmt::format("{} connections established\n", agent->AcceptsReturned.load()));
  if (!collector.CommandErrored && agent->AcceptsReturned.load() < 1) {
    auto err = agentapp::StderrWriter();
    c.Color.SetOutput(err);
    c.Color.Set(kRed);
    (void)err->Write("\nNo data received from the probe, is it installed and enabled correctly?");
    c.Color.Unset();
    (void)err->Write("\nGet help troubleshooting this issue at: ");
    c.Color.Print(kGreen, fmt::format("{}/help/probe-not-found\n\n", ShownAddress(c.Endpoint)));
    c.Color.SetOutput(nullptr);
    return 1;
  }
  if (collector.Done) {
    c.Logger->Debug("Waiting for profile processing and upload\n");
    (void)local->Items().Receive();
    sw->Wait();
    agent->ProfilesWG.Wait();
  } else {
    // The program ended before the collection was done (it failed, or was
    // interrupted), yet what it sent may complete a profile: a script sends its
    // last sample as it ends, also when it fails. Every relayed dialogue is
    // handled first, so a profile that came of them is counted, and uploaded.
    if (!proxy->Settle(std::chrono::steady_clock::now() + kSettleBound)) {
      c.Logger->Debug("Relays still open after the program ended: a process it left behind\n");
    }
    agent->ProfilesWG.Wait();
    if (agent->Upload.load() == 0) {
      c.Logger->Debug("Stopping proxy due to ShutdownOrder\n");
      (void)proxy->Stop();
    }
  }
  c.Logger->Debug(fmt::format("{} profiles uploaded\n", agent->Upload.load()));
  if (agent->Upload.load() > 0) {
    if (!c.Quiet) (void)agentapp::StdoutWriter()->Write("\nKorvane Run completed\n");
    if (!c.PrintProfileSummary()) return agentapp::kExitIO;
    if (int meta = c.UpdateProfileMetadata(); meta != 0) return meta;
    return exitCode;
  }
  if (!sw->GetError().ok()) return 65;
  return exitCode;
}

}  // namespace korvane::cli
