// Copyright korvane authors.
//
// Shell completion: the engine that answers a shell's completion request, and
// the installer that registers a program for completion in the user's bash
// and zsh start-up files.
//
// bash runs a registered command ("complete -C") with COMP_LINE (the line
// being edited) and COMP_POINT (the cursor); the engine cuts the line at the
// cursor, walks a tree of commands, flags by written form and argument
// predictors, and prints the candidates that begin with the last word, one a
// line. zsh does the same through its bash compatibility layer.
//
// The installer writes one marked block per program: the program path is
// single-quoted for the shell, the program name must be a plain word, the
// file is replaced through a temporary file and a rename (keeping its mode,
// following a symbolic link to its target), and a second install or uninstall
// is recognisable by "already installed" / "not installed" in its error.
// Not thread-safe: a process completes or installs once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/status.h"
#include "console/errors.h"

namespace korvane::console::complete {

// A completion request: every word after the program name, the words before
// the one being completed, that word (empty after a blank), and the word before it.
struct Args {
  std::vector<std::string> All;
  std::vector<std::string> Completed;
  std::string Last;
  std::string LastCompleted;
};
// The request of a line already cut at the cursor.
Args ParseLine(std::string_view line);

// Candidates for a flag's value or a command's arguments (filtered by the
// engine on the last word).
using Predictor = std::function<std::vector<std::string>(const Args&)>;
// A flag that takes no value has no predictor.
using Flags = std::map<std::string, Predictor>;

struct Command {
  std::map<std::string, Command> Sub;  // by every name
  Flags flags;                         // by written form: "-v", "--verbose"
  Flags GlobalFlags;                   // top node only: valid after any command
  Predictor ArgsPredictor;             // null: no arguments
};

// The candidates for a request, filtered by the prefix of its last word.
std::vector<std::string> Predict(const Command& root, const Args& a);

// Answers the request found in the environment (COMP_LINE, COMP_POINT):
// writes the candidates, one a line, and gives true; false (nothing written)
// when there is no request. debug receives diagnostic lines.
bool Run(const Command& root, io::Writer& out,
         const std::function<void(const std::string&)>& debug);

// The candidates as the framework prints them: unless zsh, a last word
// holding a colon drops what the shell will not replace (bash breaks words
// at colons), from every candidate that begins with it.
std::vector<std::string> FixColonCandidates(const std::vector<std::string>& candidates,
                                            std::string_view compLine,
                                            const std::function<void(const std::string&)>& debug);

// The autocomplete command's work after the tree is built: "Could not run
// auto-completion" when the environment holds no request.
Err AppComplete(const Command& root, bool zsh, io::Writer& out);

// Installation in the user's start-up files. home "" means $HOME.
struct InstallOptions {
  std::string home;
  std::string shell;    // "" means $SHELL
  std::string program;  // absolute path of the program; "" means the running one
};
Status Install(std::string_view name, const InstallOptions& o = {});
Status Uninstall(std::string_view name, const InstallOptions& o = {});
// The lines registered for the program in each shell.
std::string BashLine(std::string_view program, std::string_view name);
std::string ZshLines(std::string_view program, std::string_view name);
// Single quotes for the shell, ' written as '\''.
std::string ShellQuote(std::string_view s);

// The shell-setup command's action for the application's program name.
Err ShellSetup(std::string_view helpName, bool uninstall, bool silent,
               const InstallOptions& o = {});

}  // namespace korvane::console::complete
