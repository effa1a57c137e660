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

namespace korvane::cli {

// Fetches the key list (and the spec when withSpec), then makes the agent.
// Returns null with the exit code in *code after logging the failure.
std::shared_ptr<probe::Agent> newInProcessAgent(Config& c, bool withSpec, int* code);

// Starts the tasks that drop the agent's trace batches and query requests.
void dropTraces(const std::shared_ptr<probe::Agent>& agent);

}  // namespace korvane::cli
