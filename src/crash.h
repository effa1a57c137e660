// Copyright korvane authors.
//
// The crash handler armed while a profile runs: on SIGSEGV it writes a fatal log
// line and a C backtrace to the log's file descriptor, puts back the handler that
// was in place before it was armed, and raises the signal again so that the
// previous handler (or the default action) ends the process. Everything the handler
// does is async-signal-safe: the text is formatted without stdio, locale or heap.
// Armed and disarmed by the request's thread only.
#pragma once

#include <cstdint>

// Arms the handler for SIGSEGV. Lines go to `log_fd` and are filtered with
// `log_level` like every other log line. Arming twice keeps the first saved handler.
void kvn_crash_handler_install(int log_fd, int64_t log_level);

// Puts back the handler that was in place when the handler was armed.
void kvn_crash_handler_restore();

bool kvn_crash_handler_armed();

extern "C" void kvn_sigsegv_handler(int signal);
