// Copyright korvane authors.
//
// korvane agent: the agent core in the foreground, on an address the developer
// chooses, with the account's agent credentials; profiles it queues are posted
// by this command. Runs until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstring>

#include "agent/cli/commands.h"
#include "agent/cli/inprocess.h"
#include "base/net/net.h"
#include "client/app/keys.h"
#include "client/collector/signals.h"
#include "client/panichandler/panichandler.h"

namespace korvane::cli {
namespace {

// The address a PHP process should use: the flag as given, but a TCP port of
// 0 is the system's choice, so the advice names the port it chose.
std::string advisedSocket(const probe::Source& source, const std::string& listening) {
  if (!source.IsTCPAddr()) return source.String();
  std::string host, port;
  const std::string& text = source.String();
  if (!net::SplitHostPort(std::string_view(text).substr(text.find("//") + 2), &host, &port).ok() ||
      port.find_first_not_of('0') != std::string::npos)
    return text;
  return "tcp://" + listening;
}

}  // namespace

int cmdAgent(Config& c) {
  if (int code = c.Validate(); code != 0) return code;
  const probe::Source source(c.AgentSocket);
  if (c.AgentSocket.empty()) {
    c.Logger->Error(
        "The -socket flag is mandatory (format: unix:///my/path/to/agent.sock or "
        "tcp://127.0.0.1:8307)");
    return agentapp::kExitConfig;
  }
  if ((!source.IsUnixSocketAddr() && !source.IsTCPAddr()) || source.PortOverflows()) {
    c.Logger->Error(
        "The -socket flag is malformed (format: unix:///my/path/to/agent.sock or "
        "tcp://127.0.0.1:8307)");
    return agentapp::kExitConfig;
  }
  if (int code = c.FetchAgentCredentials(); code != 0) return code;

  panichandler::Tasks signals(c.Logger);
  // Subscribed before the agent listens, so that a signal sent as soon as it
  // answers already stops it in order.
  if (auto sigs = collector::Subscribe({SIGINT, SIGTERM}); !sigs.ok()) {
    c.Logger->Error(fmt::format("Signals cannot stop the agent: {}\n", sigs.status().message()));
  } else {
    signals.Go([&c, sigs = std::shared_ptr<collector::SignalSubscription>(std::move(*sigs))](
                   std::stop_token stop) {
      if (auto sig = sigs->C().Receive(stop)) {
        c.Logger->Debug(fmt::format("Trapped signal '{}'. Ordering shutdown\n", ::strsignal(*sig)));
        (void)agentapp::ShutdownChan().Send(true, stop);
      }
      // Later signals are held by the subscription and ignored.
      while (sigs->C().Receive(stop)) {
      }
    });
  }

  int code = 0;
  auto local = LocalAgent::Start(c, source, /*withSpec=*/true, &code);
  if (!local) return code;
  const std::shared_ptr<probe::Agent>& agent = local->agent();
  auto out = agentapp::StdoutWriter();
  (void)out->Write("Agent listening on " + agent->Addr() + "\n");
  (void)out->Write("You can set the KORVANE_AGENT_SOCKET environment variable to:\n");
  c.Color.Print(kGreen, fmt::format("export KORVANE_AGENT_SOCKET={}\n",
                                    advisedSocket(source, agent->Addr())));
  c.Logger->Debug("Agent is listening...\n");
  local->FollowKeyRefreshes();

  (void)agentapp::ShutdownChan().Receive();
  (void)agent->Close();
  // Every profile finished so far is posted before the command ends.
  agent->ProfilesWG.Wait();
  return 0;
}

}  // namespace korvane::cli
