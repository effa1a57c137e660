// Copyright korvane authors.

#include "src/settings.h"

#include <cstring>

namespace korvane::ext {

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
