// Copyright korvane authors.
//
// The program korvane-agent from its entry to its exit: the command line and
// the mode (version, dump, registration, test, serve), the keys and spec from
// the service, the agent core on its socket with the trace sender and the
// memory monitor, and the event loop that hands refreshed keys to the agent,
// uploads finished profiles, fetches profiling queries for key pages and
// performs the orderly shutdown.
//
// On shutdown the event loop closes the agent and then drains the profiles
// already finished for at most a bounded time (kDrainTimeout) before the
// exit request goes to the main task: a restart should not drop profiles
// that were complete.
#pragma once

#include <string>
#include <vector>

#include "agent/server/config.h"
#include "base/clock.h"

namespace korvane::agentserver {

inline constexpr auto kDrainTimeout = std::chrono::seconds(10);
// Where the deprecation notice sends operators.
inline constexpr const char* kAgentUpgradeDocs = "https://korvane.example/docs/agent/upgrade";

// "korvane-agent <version> linux amd64 <toolchain> <build date>".
std::string VersionText();

// An exit code, or -1 when the service is to be started.
int mainCommon(Config& cfg, const std::vector<std::string>& args);
// An exit code, or -1 when the service runs and the main task is to wait for
// the exit request on ExitChan.
int serviceStart(Config& cfg);
// Orders the shutdown (waits until the event loop takes the order).
void serviceStop();
void deprecationNotice();

// The registration assistant: 0 when the configuration file was written.
int cmdRegister(Config& cfg);

}  // namespace korvane::agentserver
