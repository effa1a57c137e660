// Copyright korvane authors.
//
// korvane-agent: the agent daemon. See server.h.
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "agent/server/server.h"
#include "client/osversion/osversion.h"
#include "client/panichandler/panichandler.h"
#include "console/sentry_log_handler.h"
#include "console/startup.h"

namespace {

// Every connection from PHP is a descriptor: the daemon may use as many as
// the system lets it, not the small default a service manager starts it with.
void raiseOpenFilesLimit(korvane::log::Logger& logger) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
    logger.Debugf("Open files limit raised from {} to {}\n", was, lim.rlim_cur);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  using namespace korvane::agentserver;
  console::Startup();
  console::DisableSentry();
  agentapp::EndOnRefusedThreads();
  // Sockets never raise SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // A write past a file size limit fails instead of ending the daemon: the
  // settings rewrite of -register puts the old text back.
  signal(SIGXFSZ, SIG_IGN);

  Config cfg(agentapp::GlobalFlagSet());
  Status osErr;
  const std::string os = osversion::GetOSString(&osErr);
  auto logger = console::DefaultLogger();
  if (!osErr.ok()) logger->Debugf("Could not get full OS info: {}\n", osErr.message());
  cfg.UserAgent = fmt::format("Korvane Agent/{} ({}) {}", kVersion, os, kBuildDate);
  raiseOpenFilesLimit(*logger);

  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 1;
  panichandler::RunAndLogPanic(logger.get(), [&] {
    code = mainCommon(cfg, args);
    if (code != -1) return;
    // Every task of the service is joined when it goes, before main returns.
    Service service(cfg);
    try {
      code = service.Start();
      if (code == -1) code = service.Wait();
    } catch (...) {
      (void)cfg.Close();
      throw;
    }
  });
  code = agentapp::CloseStdout(code);
  deprecationNotice();
  return code & 0xff;
}
