// Copyright korvane authors.
//
// The extension's settings as plain data: every korvane.* INI setting with its
// KORVANE_* environment twin, default, changeability and masking, one row each in
// registration order, and the parsing rules that need no engine. The engine layer
// builds its INI entries and environment overrides from the same rows, which also
// name its handler and storage for each setting. Constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::ext {

// One row per setting, in registration order: index, INI name, environment twin
// that overrides it, default (text as php.ini would hold it), php.ini (and the
// environment) only, masked wherever it is shown; then the engine layer's handler
// and the field of the extension's globals that stores it, which only the engine
// layer expands (they name engine symbols).
#define KVN_SETTINGS(X)                                                                           \
  X(kAgentSocket, "korvane.agent_socket", "KORVANE_AGENT_SOCKET",                                 \
    "unix:///var/run/korvane/agent.sock", false, false, kvn_on_update_zstring, agent_socket)      \
  X(kEnvId, "korvane.env_id", "KORVANE_ENV_ID", "", false, false, kvn_on_update_credential,       \
    env_id)                                                                                       \
  X(kEnvToken, "korvane.env_token", "KORVANE_ENV_TOKEN", "", false, true,                         \
    kvn_on_update_credential, env_token)                                                          \
  X(kLogLevel, "korvane.log_level", "KORVANE_LOG_LEVEL", "1", false, false,                       \
    kvn_on_update_log_level, log_level)                                                           \
  X(kLogFile, "korvane.log_file", "KORVANE_LOG_FILE", "", false, false, OnUpdateString, log_file) \
  X(kServerId, "korvane.server_id", "KORVANE_SERVER_ID", "", false, false,                        \
    kvn_on_update_credential, env_id)                                                             \
  X(kServerToken, "korvane.server_token", "KORVANE_SERVER_TOKEN", "", false, true,                \
    kvn_on_update_credential, env_token)                                                          \
  X(kHostname, "korvane.hostname", "KORVANE_HOSTNAME", "", false, false, kvn_on_update_hostname,  \
    hostname)                                                                                     \
  X(kApmEnabled, "korvane.apm_enabled", "KORVANE_APM_ENABLED", "0", false, false, OnUpdateBool,   \
    apm_enabled)                                                                                  \
  X(kApmBrowserProbe, "korvane.apm_enable_automatic_browser_probe",                               \
    "KORVANE_APM_ENABLE_AUTOMATIC_BROWSER_PROBE", "1", false, false, OnUpdateBool,                \
    apm_browser_probe)                                                                            \
  X(kApmBrowserKey, "korvane.apm_browser_key", "KORVANE_APM_BROWSER_KEY", "", true, false,        \
    kvn_on_update_zstring, apm_browser_key)                                                       \
  X(kApmLockDuration, "korvane.apm_lock_duration", "KORVANE_APM_LOCK_DURATION", "300", true,      \
    false, OnUpdateLong, apm_lock_duration)

#define KVN_SETTING_INDEX(index, ...) index,
enum SettingIndex : int { KVN_SETTINGS(KVN_SETTING_INDEX) kSettingCount };
#undef KVN_SETTING_INDEX

struct SettingDef {
  const char* name;
  const char* env;
  const char* default_value;
  bool system_only;
  bool secret;
};

#define KVN_SETTING_DEF(index, name, env, default_value, system_only, secret, ...) \
  {name, env, default_value, system_only, secret},
inline constexpr SettingDef kSettings[kSettingCount] = {KVN_SETTINGS(KVN_SETTING_DEF)};
#undef KVN_SETTING_DEF

// Stage recorded for a value taken from the environment.
inline constexpr int kStageEnvironment = 256;

// The log level of a korvane.log_level text: exactly one character, parsed as an
// integer (a non-digit gives 0), accepted from 0 to 4. False when refused.
bool ParseLogLevel(const char* text, size_t length, int64_t* level);

// True for the environment variable names whose values are masked on the
// information page (token twins and the command-line profiling query).
bool IsSecretEnvName(const char* name);

}  // namespace korvane::ext
