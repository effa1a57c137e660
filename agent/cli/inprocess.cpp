// Copyright korvane authors.
#include "agent/cli/inprocess.h"

#include <thread>

#include "client/apm/apm.h"
#include "client/app/keys.h"
#include "client/app/spec.h"

namespace korvane::cli {

std::shared_ptr<probe::Agent> newInProcessAgent(Config& c, bool withSpec, int* code) {
  c.Logger->Debug("Retrieving public keys from API\n");
  if (Status s = c.Keys->Retrieve(c.AgentService(), c.Logger); !s.ok()) {
    c.Logger->Errorln("Error while retrieving public keys from API:", s.message());
    *code = agentapp::kExitIO;
    return nullptr;
  }
  if (withSpec) {
    if (Status s = c.Specs->Retrieve(c.AgentService(), c.Logger); !s.ok()) {
      c.Logger->Errorln("Error while retrieving specs from API:", s.message());
      *code = agentapp::kExitIO;
      return nullptr;
    }
  }
  c.Specs->Update([&](clientapp::SpecConfig& spec) { spec.DefaultPrunerRatio = c.PrunerRatio; });
  const std::vector<std::string> ids = c.ServerIDs();
  auto keys = c.Keys->Updates().Receive();
  probe::AgentOptions options;
  options.agentVersion = kVersion;
  auto agent = probe::NewAgent(ids, c.Specs->Current(), keys ? *keys : clientapp::PublicKeys{},
                               nullptr, c.Logger, std::move(options));
  if (!agent) {
    c.Logger->Error("The agent could not be created");
    *code = 1;
    return nullptr;
  }
  *code = 0;
  return agent;
}

void dropTraces(const std::shared_ptr<probe::Agent>& agent) {
  if (!agent->APM) return;
  std::shared_ptr<apm::APM> intake = agent->APM;
  std::thread([intake] {
    while (intake->Traces.Receive()) {
    }
  }).detach();
  std::thread([intake] {
    while (intake->ProfileQueriesRequest.Receive()) {
    }
  }).detach();
}

std::unique_ptr<LocalAgent> LocalAgent::Start(Config& c, bool withSpec, int* code) {
  auto agent = newInProcessAgent(c, withSpec, code);
  if (!agent) return nullptr;
  if (Status s = agent->Listen(probe::Source("tcp://:0")); !s.ok()) {
    c.Logger->Error(s.message());
    *code = 1;
    return nullptr;
  }
  c.Logger->Debugln("Agent listening on", agent->Addr());
  dropTraces(agent);
  std::thread([agent] { agent->Accept(); }).detach();
  return std::unique_ptr<LocalAgent>(new LocalAgent(std::move(agent), c.Logger));
}

LocalAgent::~LocalAgent() {
  if (proxy_) {
    logger_->Debug("Closing proxy\n");
    (void)proxy_->Close();
  }
  (void)agent_->Close();
}

}  // namespace korvane::cli
