// Copyright korvane authors.
#include "agent/cli/inprocess.h"

#include <thread>

#include "client/apm/apm.h"
#include "client/app/keys.h"
#include "client/app/spec.h"

namespace korvane::cli {

std::shared_ptr<probe::Agent> newInProcessAgent(Config& c, bool withSpec, int* code) {
  c.Logger->Debug("Retrieving public keys from API\n");
  if (Status s = clientapp::RetrievePublicKeys(c.AgentService(), c.Logger); !s.ok()) {
    c.Logger->Errorln("Error while retrieving public keys from API:", s.message());
    *code = agentapp::kExitIO;
    return nullptr;
  }
  if (withSpec) {
    if (Status s = clientapp::RetrieveSpecs(c.AgentService(), c.Logger); !s.ok()) {
      c.Logger->Errorln("Error while retrieving specs from API:", s.message());
      *code = agentapp::kExitIO;
      return nullptr;
    }
  }
  clientapp::DefaultSpec()->DefaultPrunerRatio = c.PrunerRatio;
  const std::vector<std::string> ids = c.ServerIDs();
  auto keys = clientapp::PublicKeysChan().Receive();
  auto agent = probe::NewAgent(ids, clientapp::DefaultSpec(), keys ? *keys : clientapp::PublicKeys{}, nullptr,
                               c.Logger);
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
