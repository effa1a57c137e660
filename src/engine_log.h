// Copyright korvane authors.
//
// The extension's log: one process-wide sink (standard error or a file opened for
// appending) and lines of the form "<ctime> (<pid>): <tag><message>". Callers
// filter by level with KVN_LOG. Opened at module start, closed at module shutdown;
// used by the request's thread only.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "src/log_line.h"
#include "src/php_korvane.h"

namespace korvane::ext {
// Formats with the engine's printf and writes one line; the sink is flushed.
void _kvn_log(int level, const char *format, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);
void _kvn_vlog(int level, const char *format, va_list args);
}  // namespace korvane::ext

// Writes a line of `level` when korvane.log_level is at least `level`.
#define KVN_LOG(level, ...)                           \
  do {                                                \
    if (KORVANE_G(log_level) >= (level)) {            \
      ::korvane::ext::_kvn_log((level), __VA_ARGS__); \
    }                                                 \
  } while (0)

// No path or "stderr" selects standard error; another path is opened for reading
// and appending (created 0600), falling back to standard error when that fails
// or names anything but a regular file or a character device (said there, unless
// the path is standard error itself, like /dev/stderr on a pipe).
void kvn_log_open(const char *path);
void kvn_log_close();

// The sink's file descriptor (2 when none is open).
int kvn_log_fd();
