// Copyright korvane authors.
//
// Reading a secret from a terminal without echoing it. The terminal's settings
// are restored before returning, whatever happened. One caller at a time per
// terminal.
#pragma once

#include <string>

#include "base/status.h"

namespace korvane::terminal {

// Reads one line from fd with echo switched off; the line end is not part of
// the result. Fails when fd is not a terminal.
Result<std::string> ReadPassword(int fd);

}  // namespace korvane::terminal
