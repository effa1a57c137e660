// Copyright korvane authors.
//
// korvane: the developer's command-line client.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/app/app.h"
#include "agent/cli/commands.h"
#include "console/sentry_log_handler.h"
#include "console/startup.h"

int main(int argc, char** argv) {
  korvane::console::Startup();
  korvane::console::DisableSentry();
  korvane::agentapp::EndOnRefusedThreads();
  // A write past a file size limit fails instead of ending the program: the
  // settings rewrite of `config` puts the old text back. The programs it
  // starts get the default handling back.
  signal(SIGXFSZ, SIG_IGN);
  // Every command joins the tasks it starts: the program ends by returning here.
  std::unique_ptr<korvane::cli::Config> config =
      korvane::cli::NewConfig(argc > 0 ? argv[0] : "korvane");
  korvane::cli::RegisterCommands(*config);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return korvane::agentapp::CloseStdout(korvane::cli::realMain(*config, args)) & 0xff;
}
