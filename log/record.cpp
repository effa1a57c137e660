// Copyright korvane authors.
#include "log/record.h"

namespace korvane::log {
namespace {

struct Names {
  const char* name;
  const char* sentry;
};

// The table is indexed by the Severity value, so its rows must stay in enum order, from EMERGENCY
// at row 0 to TRACE at row 8.
constexpr Names kNames[] = {
    {"EMERGENCY", "fatal"}, {"ALERT", "fatal"},     {"CRITICAL", "fatal"},
    {"ERROR", "error"},     {"WARNING", "warning"}, {"NOTICE", "info"},
    {"INFO", "info"},       {"DEBUG", "debug"},     {"TRACE", "debug"},
};

// Keeps the index inside the nine rows. Negative values and values above 8 take the fallbacks in
// the callers.
bool inTable(Severity s) { return static_cast<int>(s) >= 0 && static_cast<int>(s) <= 8; }

}  // namespace

const char* String(Severity s) { return inTable(s) ? kNames[static_cast<int>(s)].name : "UNKNOWN"; }
const char* SentryString(Severity s) {
  return inTable(s) ? kNames[static_cast<int>(s)].sentry : "error";
}
const char* LevelName(Severity s) { return inTable(s) ? kNames[static_cast<int>(s)].name : ""; }

}  // namespace korvane::log
