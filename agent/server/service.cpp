// Copyright korvane authors.

#include <pthread.h>
#include <signal.h>

#include <variant>

#include "agent/server/server.h"
#include "client/app/keys.h"
#include "client/app/spec.h"
#include "client/panichandler/panichandler.h"
#include "console/startup.h"

namespace korvane::agentserver {

namespace {

struct ShutdownOrder {};
using Event = std::variant<ShutdownOrder, clientapp::PublicKeys>;

// The event loop waits on one queue; a forwarding task per source feeds it,
// so that the loop takes whichever event comes first.
Channel<Event>& events() {
  static auto* ch = new Channel<Event>(0);
  return *ch;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

void eventLoop(Config& cfg) {
  (void)cfg;
  for (;;) {
    auto ev = events().Receive();
    if (!ev || std::holds_alternative<ShutdownOrder>(*ev)) break;
  }
  (void)agentapp::ExitChan().Send(agentapp::NewExit(0, Status::OK()));
}

}  // namespace

void serviceStop() { (void)agentapp::ShutdownChan().Send(true); }

int serviceStart(Config& cfg) {
  auto logger = console::DefaultLogger();
  panichandler::Go(logger, [logger] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    logger->Debugf("Trapped signal '{}'. Ordering shutdown\n", signalName(sig));
    serviceStop();
    logger->Debug("Gracefully shutting down...\n");
  });
  cfg.Specs->Update(
      [&](clientapp::SpecConfig& spec) { spec.DefaultPrunerRatio = cfg.PrunerRatio; });
  auto keys = cfg.Keys->Updates().Receive();
  (void)keys;
  panichandler::Go(logger, [] {
    if (agentapp::ShutdownChan().Receive()) (void)events().Send(ShutdownOrder{});
  });
  panichandler::Go(logger, [&cfg] {
    while (auto k = cfg.Keys->Updates().Receive()) {
      if (!events().Send(std::move(*k))) return;
    }
  });
  panichandler::Go(logger, [&cfg] { eventLoop(cfg); });
  if (!cfg.CmdTest) return -1;
  serviceStop();
  (void)agentapp::ExitChan().Receive();
  return 0;
}

}  // namespace korvane::agentserver
