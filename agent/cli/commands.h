// Copyright korvane authors.
//
// The commands of the korvane client. Each takes the run's Config and returns
// the process exit code; each defines its own flags on the parser it is given
// (they join the one shared flag set). The command table and the dispatcher
// are in commands.cpp.
#pragma once

#include <functional>
#include <string>

#include "agent/app/flag.h"
#include "agent/cli/config.h"
#include "client/collector/collector.h"
#include "client/panichandler/panichandler.h"

namespace korvane::cli {

int cmdAgent(Config& c);
void agentFlags(agentapp::FlagParser& p, Config& c);
int cmdUpload(Config& c);
int cmdBootstrapTests(Config& c);
int cmdVersion(Config& c);
int cmdStatus(Config& c);
int cmdRun(Config& c);
void runFlags(agentapp::FlagParser& p, Config& c);
int cmdConfig(Config& c);
void configFlags(agentapp::FlagParser& p, Config& c);
int cmdHelp(Config& c);
int cmdCurl(Config& c);
void curlFlags(agentapp::FlagParser& p, Config& c);
int cmdBuildTrigger(Config& c);
void buildTriggerFlags(agentapp::FlagParser& p, Config& c);
int cmdInstallPhpProbe(Config& c);
void installPhpProbeFlags(agentapp::FlagParser& p, Config& c);

// The notice that ends every run, on standard error.
void printDeprecationNotice();

// Starts, on tasks, the watch that turns each Ctrl-C into an interrupt of col
// (no further run) and takes the log off the terminal at the first. It ends
// when interrupts is stopped or tasks stops.
void watchInterrupts(Config& c, collector::Collector& col, std::stop_source& interrupts,
                     panichandler::Tasks& tasks);

}  // namespace korvane::cli
