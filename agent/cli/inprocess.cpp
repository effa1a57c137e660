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
  auto agent = probe::NewAgent(ids, c.Specs->Current(), keys ? *keys : clientapp::PublicKeys{},
                               nullptr, c.Logger);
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

}  // namespace korvane::cli
