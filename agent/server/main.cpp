// Copyright korvane authors.
//
// korvane-agent: the agent daemon. See server.h.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "agent/server/server.h"
#include "client/osversion/osversion.h"
#include "client/panichandler/panichandler.h"
#include "console/sentry_log_handler.h"
#include "console/startup.h"

namespace {

// Ends the process at once: tasks still run, so static destructors must not.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::agentserver;
  console::Startup();
  console::DisableSentry();
  // The signal task takes SIGINT and SIGTERM with sigwait; every thread
  // started from here inherits the mask. Sockets never raise SIGPIPE.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static Config* cfg = new Config(agentapp::GlobalFlagSet());
  Status osErr;
  const std::string os = osversion::GetOSString(&osErr);
  auto logger = console::DefaultLogger();
  if (!osErr.ok()) logger->Debugf("Could not get full OS info: {}\n", osErr.message());
  cfg->UserAgent = fmt::format("Korvane Agent/{} ({}) {}", kVersion, os, kBuildDate);

  const std::vector<std::string> args(argv + 1, argv + argc);
  panichandler::RunAndLogPanic(logger.get(), [&] {
    int code = mainCommon(*cfg, args);
    if (code != -1) {
      deprecationNotice();
      endProcess(code);
    }
    try {
      code = serviceStart(*cfg);
    } catch (...) {
      (void)cfg->Close();
      throw;
    }
    if (code != -1) {
      deprecationNotice();
      endProcess(code);
    }
    auto exit = agentapp::ExitChan().Receive();
    if (exit && !exit->Err().ok()) logger->Error(exit->Error());
    deprecationNotice();
    endProcess(exit ? exit->Code() : 1);
  });
  endProcess(1);
}
