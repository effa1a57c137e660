// Copyright korvane authors.
//
// The extension's settings as plain data: every korvane.* INI setting with its
// KORVANE_* environment twin, default and changeability, in registration order,
// and the parsing rules that need no engine. The engine layer builds its INI
// entries and environment overrides from this one table. Constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::ext {

struct SettingDef {
  const char* name;           // INI name
  const char* env;            // environment twin that overrides it
  const char* default_value;  // text as php.ini would hold it
  bool system_only;           // php.ini (and the environment) only
  bool secret;                // masked wherever it is shown
};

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

extern const SettingDef kSettings[kSettingCount];

// Stage recorded for a value taken from the environment.
inline constexpr int kStageEnvironment = 256;

// The log level of a korvane.log_level text: exactly one character, parsed as an
// integer (a non-digit gives 0), accepted from 0 to 4. False when refused.
bool ParseLogLevel(const char* text, size_t length, int64_t* level);

// True for the environment variable names whose values are masked on the
// information page (token twins and the command-line profiling query).
bool IsSecretEnvName(const char* name);

}  // namespace korvane::ext

// The environment twins in registration order; entry i overrides INI entry i.
extern const char* const kvn_ini_env_names[korvane::ext::kSettingCount];
