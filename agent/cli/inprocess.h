// Copyright korvane authors.
//
// The client's in-process agent, shared by agent, run and upload: made with
// the account's agent credentials, the process spec and the first key set,
// listening and accepting, with the one loop that posts what it finishes. Its
// trace batches and pre-signed query requests are dropped, since the client
// uploads no traces. Every task it starts belongs to it and is joined when it
// goes.
#pragma once

#include <memory>

#include "agent/cli/config.h"
#include "base/channel.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/probe/proxy.h"

namespace korvane::cli {

class LocalAgent {
 public:
  // Fetches the key list (and the spec when withSpec), makes the agent and
  // listens on source. Null with the exit code in *code after logging the
  // failure.
  static std::unique_ptr<LocalAgent> Start(Config& c, const probe::Source& source, bool withSpec,
                                           int* code);
  // Closes the proxy handed over (when any), then the agent, then joins the
  // agent's upload tasks and every task of ours (posts under way finish
  // first).
  ~LocalAgent();
  LocalAgent(const LocalAgent&) = delete;
  LocalAgent& operator=(const LocalAgent&) = delete;

  const std::shared_ptr<probe::Agent>& agent() const { return agent_; }
  // Takes the proxy over: it runs here and is closed first.
  void Run(std::shared_ptr<probe::Proxy> proxy);
  // Hands each key refresh to the agent (the agent command follows them).
  void FollowKeyRefreshes();

  // The posting loop reports here each item it handled: a profile taken for
  // posting (true) or a failure of the agent's (false). One slot: a report
  // that finds it full is dropped, so only a first report waits to be taken.
  Channel<bool>& Items() { return items_; }

 private:
  LocalAgent(Config& c, std::shared_ptr<probe::Agent> agent);
  // Posts the agent's finished profiles on its upload tasks, and takes its
  // failures on a task of ours: a failed post is logged and leaves the count
  // of uploaded profiles.
  void post();

  Config& c_;
  Channel<bool> items_{1};  // before the proxy, whose relays may report to it
  std::shared_ptr<probe::Agent> agent_;
  std::shared_ptr<probe::Proxy> proxy_;
  // Declared last: its tasks use everything above and end first.
  panichandler::Tasks tasks_;
};

}  // namespace korvane::cli
