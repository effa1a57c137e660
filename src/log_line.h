// Copyright korvane authors.
//
// The pieces of the extension's log line that need no engine: the level tags and a
// ctime-style time stamp that can be formatted inside a signal handler (no locale,
// no time-zone lookup, no allocation). Plain functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::ext {

// Levels of the extension's log; a line of level N is written only when the
// korvane.log_level setting is at least N.
enum : int {
  kLogFatal = -1,
  kLogError = 1,
  kLogWarning = 2,
  kLogInfo = 3,
  kLogDebug = 4,
};

// "[Fatal Error] ", "[Error] ", "[Warning] ", "[Info] ", "[Debug] ", or "" for any
// other level.
const char* LogLevelTag(int level);

// The 24 characters ctime() prints for `seconds` (without its newline) in a zone
// that is `utc_offset` seconds east of UTC. Writes 24 bytes and a zero byte.
// Async-signal-safe.
void FormatCtime(int64_t seconds, int64_t utc_offset, char out[25]);

// Writes "<ctime> (<pid>): <tag>" into out; returns the length (cut to size - 1).
// Async-signal-safe.
size_t FormatLogPrefix(char* out, size_t size, int64_t seconds, int64_t utc_offset, long pid,
                       int level);

// Appends the decimal form of value to out at *n, bounded by size.
void AppendDecimal(char* out, size_t size, size_t* n, long value);
void AppendText(char* out, size_t size, size_t* n, const char* text);

}  // namespace korvane::ext
