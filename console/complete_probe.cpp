// Copyright korvane authors.
//
// A small program with a completion tree, for the tests that drive completion
// from a real bash and install it in a start-up file.
#include <cstdio>
#include <cstring>

#include "console/binary.h"
#include "console/completion.h"
#include "console/errors.h"
#include "console/sentry_log_handler.h"
#include "console/startup.h"

using namespace korvane::console;

namespace {

// Builds a fixed tree. Five verbosity forms offer levels 1 to 4, help flags take no value, "run"
// has a --timeout value flag and positional words, shell-setup has its two switches, and the rest
// are bare commands.
complete::Command tree() {
  complete::Predictor levels = [](const complete::Args&) {
    return std::vector<std::string>{"1", "2", "3", "4"};
  };
  complete::Command root;
  for (const char* f : {"-v", "-vv", "-vvv", "--verbose", "--log-level"})
    root.GlobalFlags[f] = levels;
  // A null predictor marks a flag with no value. Its name is offered, but no values follow it.
  root.GlobalFlags["--help"] = nullptr;
  root.GlobalFlags["-h"] = nullptr;
  complete::Command run;
  run.flags["--timeout"] = [](const complete::Args&) {
    return std::vector<std::string>{"10", "30"};
  };
  run.ArgsPredictor = [](const complete::Args&) {
    return std::vector<std::string>{"alpha", "beta"};
  };
  root.Sub["run"] = run;
  complete::Command setup;
  setup.flags["--uninstall"] = nullptr;
  setup.flags["--silent"] = nullptr;
  // A command name holding a colon lets bash tests exercise FixColonCandidates.
  root.Sub["self:shell-setup"] = setup;
  for (const char* c : {"help", "list", "self:help", "self:about", "self:version", "version"})
    root.Sub[c] = {};
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  Startup();
  DisableSentry();
  Err err;
  if (argc > 1 && std::strcmp(argv[1], "self:autocomplete") == 0) {
    // Only the word right after the command is checked for --zsh.
    bool zsh = argc > 2 && std::strcmp(argv[2], "--zsh") == 0;
    err = complete::AppComplete(tree(), zsh, *StdConsole());
  } else if (argc > 1 && std::strcmp(argv[1], "self:shell-setup") == 0) {
    bool uninstall = false, silent = false;
    // The two switches are recognised anywhere after the command and in any order.
    for (int i = 2; i < argc; ++i) {
      uninstall |= std::strcmp(argv[i], "--uninstall") == 0;
      silent |= std::strcmp(argv[i], "--silent") == 0;
    }
    err = complete::ShellSetup(CurrentBinaryName(), uninstall, silent);
  } else {
    // Any other invocation prints usage and leaves err null.
    std::puts("usage: probe self:autocomplete|self:shell-setup");
  }
  HandleExitCoder(err);
  return 0;
}
