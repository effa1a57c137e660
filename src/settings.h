// Copyright korvane authors.
//
// The extension's settings as plain data: every korvane.* INI setting with its
// KORVANE_* environment twin, default, changeability and masking, one row each in
// registration order, and the parsing rules that need no engine. The engine layer
// builds its INI entries and environment overrides from this table and its own
// rows (handler and storage), each row naming its setting. Constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::ext {

inline constexpr int kSettingCount = 12;

enum SettingIndex : int {
  kAgentSocket = 0,
  kEnvId,
  kEnvToken,
  kLogLevel,
  kLogFile,
  kServerId,
  kServerToken,
  kHostname,
  kApmEnabled,
  kApmBrowserProbe,
  kApmBrowserKey,
  kApmLockDuration,
};

struct SettingDef {
  SettingIndex index;         // the row's own index: rows cannot be swapped unseen
  const char* name;           // INI name
  const char* env;            // environment twin that overrides it
  const char* default_value;  // text as php.ini would hold it
  bool system_only;           // php.ini (and the environment) only
  bool secret;                // masked wherever it is shown
};

inline constexpr SettingDef kSettings[kSettingCount] = {
    {kAgentSocket, "korvane.agent_socket", "KORVANE_AGENT_SOCKET",
     "unix:///var/run/korvane/agent.sock", false, false},
    {kEnvId, "korvane.env_id", "KORVANE_ENV_ID", "", false, false},
    {kEnvToken, "korvane.env_token", "KORVANE_ENV_TOKEN", "", false, true},
    {kLogLevel, "korvane.log_level", "KORVANE_LOG_LEVEL", "1", false, false},
    {kLogFile, "korvane.log_file", "KORVANE_LOG_FILE", "", false, false},
    {kServerId, "korvane.server_id", "KORVANE_SERVER_ID", "", false, false},
    {kServerToken, "korvane.server_token", "KORVANE_SERVER_TOKEN", "", false, true},
    {kHostname, "korvane.hostname", "KORVANE_HOSTNAME", "", false, false},
    {kApmEnabled, "korvane.apm_enabled", "KORVANE_APM_ENABLED", "0", false, false},
    {kApmBrowserProbe, "korvane.apm_enable_automatic_browser_probe",
     "KORVANE_APM_ENABLE_AUTOMATIC_BROWSER_PROBE", "1", false, false},
    {kApmBrowserKey, "korvane.apm_browser_key", "KORVANE_APM_BROWSER_KEY", "", true, false},
    {kApmLockDuration, "korvane.apm_lock_duration", "KORVANE_APM_LOCK_DURATION", "300", true,
     false},
};

// True when every row of a table indexed by SettingIndex sits at its own index.
template <typename Row, int N>
constexpr bool RowsInIndexOrder(const Row (&rows)[N]) {
  for (int i = 0; i < N; i++) {
    if (rows[i].index != i) return false;
  }
  return true;
}
static_assert(RowsInIndexOrder(kSettings), "a setting row is out of place");

// Stage recorded for a value taken from the environment.
inline constexpr int kStageEnvironment = 256;

// The log level of a korvane.log_level text: exactly one character, parsed as an
// integer (a non-digit gives 0), accepted from 0 to 4. False when refused.
bool ParseLogLevel(const char* text, size_t length, int64_t* level);

// True for the environment variable names whose values are masked on the
// information page (token twins and the command-line profiling query).
bool IsSecretEnvName(const char* name);

}  // namespace korvane::ext
