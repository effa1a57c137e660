// Copyright korvane authors.
//
// The client's in-process agent, shared by agent, run and upload: made with
// the account's agent credentials, the process spec and the first key set;
// its trace batches and pre-signed query requests are dropped, since the
// client uploads no traces.
#pragma once

#include <memory>

#include "agent/cli/config.h"
#include "client/probe/agent.h"
#include "client/probe/proxy.h"

namespace korvane::cli {

// Fetches the key list (and the spec when withSpec), then makes the agent.
// Returns null with the exit code in *code after logging the failure.
std::shared_ptr<probe::Agent> newInProcessAgent(Config& c, bool withSpec, int* code);

// Starts the tasks that drop the agent's trace batches and query requests.
void dropTraces(const std::shared_ptr<probe::Agent>& agent);

// The agent of run and upload: made as above, listening on a loopback port of
// the system's choice and accepting, its traces dropped. Destroying it closes
// the proxy handed to it (when any), then the agent.
class LocalAgent {
 public:
  // Null with the exit code in *code after logging the failure.
  static std::unique_ptr<LocalAgent> Start(Config& c, bool withSpec, int* code);
  ~LocalAgent();
  LocalAgent(const LocalAgent&) = delete;
  LocalAgent& operator=(const LocalAgent&) = delete;

  const std::shared_ptr<probe::Agent>& agent() const { return agent_; }
  void CloseWith(std::shared_ptr<probe::Proxy> proxy) { proxy_ = std::move(proxy); }

 private:
  LocalAgent(std::shared_ptr<probe::Agent> agent, std::shared_ptr<log::Logger> logger)
      : agent_(std::move(agent)), logger_(std::move(logger)) {}
  std::shared_ptr<probe::Agent> agent_;
  std::shared_ptr<probe::Proxy> proxy_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace korvane::cli
