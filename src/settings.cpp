// Copyright korvane authors.

#include "src/settings.h"

#include <cstring>

namespace korvane::ext {

const SettingDef kSettings[kSettingCount] = {
    {"korvane.agent_socket", "KORVANE_AGENT_SOCKET", "unix:///var/run/korvane/agent.sock", false,
     false},
    {"korvane.env_id", "KORVANE_ENV_ID", "", false, false},
    {"korvane.env_token", "KORVANE_ENV_TOKEN", "", false, true},
    {"korvane.log_level", "KORVANE_LOG_LEVEL", "1", false, false},
    {"korvane.log_file", "KORVANE_LOG_FILE", "", false, false},
    {"korvane.server_id", "KORVANE_SERVER_ID", "", false, false},
    {"korvane.server_token", "KORVANE_SERVER_TOKEN", "", false, true},
    {"korvane.hostname", "KORVANE_HOSTNAME", "", false, false},
    {"korvane.apm_enabled", "KORVANE_APM_ENABLED", "0", false, false},
    {"korvane.apm_enable_automatic_browser_probe", "KORVANE_APM_ENABLE_AUTOMATIC_BROWSER_PROBE",
     "1", false, false},
    {"korvane.apm_browser_key", "KORVANE_APM_BROWSER_KEY", "", true, false},
    {"korvane.apm_lock_duration", "KORVANE_APM_LOCK_DURATION", "300", true, false},
};

bool ParseLogLevel(const char* text, size_t length, int64_t* level) {
  if (text == nullptr || length != 1) return false;
  int64_t value = (text[0] >= '0' && text[0] <= '9') ? text[0] - '0' : 0;
  if (value > 4) return false;
  *level = value;
  return true;
}

bool IsSecretEnvName(const char* name) {
  if (strcmp(name, "KORVANE_QUERY") == 0) return true;
  for (const SettingDef& s : kSettings) {
    if (s.secret && strcmp(s.env, name) == 0) return true;
  }
  return false;
}

}  // namespace korvane::ext

const char* const kvn_ini_env_names[korvane::ext::kSettingCount] = {
    "KORVANE_AGENT_SOCKET",    "KORVANE_ENV_ID",
    "KORVANE_ENV_TOKEN",       "KORVANE_LOG_LEVEL",
    "KORVANE_LOG_FILE",        "KORVANE_SERVER_ID",
    "KORVANE_SERVER_TOKEN",    "KORVANE_HOSTNAME",
    "KORVANE_APM_ENABLED",     "KORVANE_APM_ENABLE_AUTOMATIC_BROWSER_PROBE",
    "KORVANE_APM_BROWSER_KEY", "KORVANE_APM_LOCK_DURATION",
};
