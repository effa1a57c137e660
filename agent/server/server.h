// Copyright korvane authors.
//
// The program korvane-agent from its entry to its exit: the command line and
// the mode (version, dump, registration, test, serve), the keys and spec from
// the service, the agent core on its socket with the trace sender and the
// memory monitor, and the tasks that hand refreshed keys to the agent, upload
// finished profiles, fetch profiling queries for key pages and perform the
// orderly shutdown.
//
// Finished profiles are uploaded by the agent's few upload tasks
// (probe::Agent::kUploaders), one at a time each. On shutdown the agent
// closes while they go on uploading the profiles its last dialogues finish;
// then the shutdown waits for the profiles already finished for at most a
// bounded time (kDrainTimeout) before the exit request goes to the main
// task: a restart should not drop profiles that were complete. Every thread
// is started with the service, none on shutdown. Every task of the running
// daemon belongs to its Service, which cancels what is still exchanged with
// the hosted service and joins them all before main returns.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/server/config.h"
#include "base/channel.h"
#include "base/clock.h"
#include "client/apm/trace_sender.h"
#include "client/memory/memory.h"
#include "client/panichandler/panichandler.h"
#include "client/probe/agent.h"
#include "client/statsd/statsd.h"

namespace korvane::agentserver {

inline constexpr auto kDrainTimeout = std::chrono::seconds(10);
// Where the deprecation notice sends operators.
inline constexpr const char* kAgentUpgradeDocs = "https://korvane.example/docs/agent/upgrade";

// "korvane-agent <version> linux amd64 <toolchain> <build date>".
std::string VersionText();

// An exit code, or -1 when the service is to be started.
int mainCommon(Config& cfg, const std::vector<std::string>& args);
// Orders the shutdown: waits until the service takes the order, or stop.
void serviceStop(std::stop_token stop = {});
void deprecationNotice();

// The daemon once its settings, keys and spec are in: the agent core on its
// socket, the trace sender, the memory monitor, the signal watcher and the
// tasks that serve its events.
class Service {
 public:
  explicit Service(Config& cfg);
  // Cancels the exchanges with the hosted service still under way, stops and
  // joins every task, then frees the parts in dependency order.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // An exit code, or -1 when the service runs and Wait is to follow.
  int Start();
  // Waits for the exit request; logs its error and returns its code.
  int Wait();

 private:
  // Profile-query fetches at once. A task per request let a peer that traces
  // under ever new credentials, while the service is slow, start a thread for
  // each; requests wait on the intake's queue, and a bucket that finds it full
  // asks again later.
  static constexpr int kQueryFetchers = 4;

  void watchSignals();
  void startEventTasks();
  // Waits for the shutdown order, closes the agent and drains its profiles,
  // then sends the exit request.
  void shutdownOnOrder(std::stop_token stop);
  void upload(http::ProfileRequest& profile);
  void fetchProfileQueries(const std::string& credentials);
  void drain(std::stop_token stop);

  Config& cfg_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<statsd::Client> statsd_;
  std::shared_ptr<probe::Agent> agent_;
  std::shared_ptr<apm::APM> apm_;
  std::shared_ptr<apm::TraceSender> sender_;
  std::unique_ptr<memory::MemoryMonitor> monitor_;
  std::atomic<bool> closing_{false};  // the shutdown order came: no new fetch
  panichandler::Tasks tasks_;
};

// The registration assistant: 0 when the configuration file was written.
int cmdRegister(Config& cfg);

}  // namespace korvane::agentserver
