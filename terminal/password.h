// Copyright korvane authors.
//
// Reading a secret from a terminal without echoing it. The terminal's settings
// are restored on every way out: before returning, and before a signal that
// ends the program (interrupt, quit, termination, hang-up) takes effect. While
// the prompt is open those signals are unblocked for the reading thread and
// keep their meaning: one whose default ends the program still does; one the
// program handles reaches its handler and ends the read with an error.
// Ctrl-Z stops the program with the terminal as it was before the prompt, and
// when the program goes on in the foreground the typing is hidden again
// (unless the program handles those signals itself). Calls are serialised
// (the terminal state to restore is process-wide).
#pragma once

#include <string>

#include "base/status.h"

namespace korvane::terminal {

// Reads one line from fd with echo switched off; the line end is not part of
// the result. Fails when fd is not a terminal.
Result<std::string> ReadPassword(int fd);

}  // namespace korvane::terminal
