// Copyright korvane authors.
//
// korvane agent: the agent core in the foreground, on an address the developer
// chooses, with the account's agent credentials; profiles it queues are posted
// by this command. Runs until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "agent/cli/commands.h"
#include "agent/cli/inprocess.h"
#include "client/app/keys.h"
#include "client/collector/signals.h"

namespace korvane::cli {

int cmdAgent(Config& c) {
  if (int code = c.Validate(); code != 0) return code;
  const probe::Source source(c.AgentSocket);
  if (c.AgentSocket.empty()) {
    c.Logger->Error(
        "The -socket flag is mandatory (format: unix:///my/path/to/agent.sock or tcp://127.0.0.1:8307)");
    return agentapp::kExitConfig;
  }
  if (!source.IsUnixSocketAddr() && !source.IsTCPAddr()) {
    c.Logger->Error(
        "The -socket flag is malformed (format: unix:///my/path/to/agent.sock or tcp://127.0.0.1:8307)");
    return agentapp::kExitConfig;
  }
  if (int code = c.FetchAgentCredentials(); code != 0) return code;

  std::thread([&c] {
    auto sigs = collector::Subscribe({SIGINT, SIGTERM});
    if (auto sig = sigs->C().Receive()) {
      c.Logger->Debug(fmt::format("Trapped signal '{}'. Ordering shutdown\n", ::strsignal(*sig)));
      (void)agentapp::ShutdownChan().Send(true);
    }
    // Later signals are held by the subscription and ignored.
    while (sigs->C().Receive()) {
    }
  }).detach();

  int code = 0;
  auto agent = newInProcessAgent(c, /*withSpec=*/true, &code);
  if (!agent) return code;
  if (Status s = agent->Listen(source); !s.ok()) {
    c.Logger->Error(s.message());
    return 1;
  }
  auto out = agentapp::StdoutWriter();
  (void)out->Write("Agent listening on " + agent->Addr() + "\n");
  (void)out->Write("You can set the KORVANE_AGENT_SOCKET environment variable to:\n");
  c.Color.Set(kGreen);
  (void)out->Write(fmt::format("export KORVANE_AGENT_SOCKET={}\n", c.AgentSocket));
  c.Color.Unset();
  c.Logger->Debug("Agent is listening...\n");

  dropTraces(agent);
  std::thread([agent] { agent->Accept(); }).detach();
  std::thread([&c, agent] {
    // One loop serves key refreshes, profiles and the shutdown order.
    for (;;) {
      if (auto keys = c.Keys->Updates().ReceiveFor(Duration(0))) {
        agent->UpdatePublicKeys(*keys);
      }
      if (auto profile = agent->Profiles.ReceiveFor(std::chrono::milliseconds(50))) {
        auto request = std::make_shared<probe::PendingProfile>(std::move(*profile));
        std::thread([&c, request] {
          (void)c.AgentPostProfile(request->get());
          request->Done();
        }).detach();
        continue;
      }
      if (agentapp::ShutdownChan().TryReceive()) break;
    }
    Status closed = agent->Close();
    (void)agentapp::ExitChan().Send(closed.ok() ? agentapp::Exit(0, Status::OK()) : agentapp::Exit(1, closed));
  }).detach();

  (void)agentapp::ExitChan().Receive();
  agent->ProfilesWG.Wait();
  return 0;
}

}  // namespace korvane::cli
