// Copyright korvane authors.

#include "src/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using korvane::ext::kSettings;

TEST(Settings, TwinsFollowTheIniNames) {
  for (int i = 0; i < korvane::ext::kSettingCount; i++) {
    std::string expected = "KORVANE_";
    for (const char* p = kSettings[i].name + strlen("korvane."); *p; p++)
      expected += static_cast<char>(toupper(*p));
    EXPECT_EQ(expected, kSettings[i].env);
  }
  EXPECT_TRUE(kSettings[korvane::ext::kApmLockDuration].system_only);
  EXPECT_TRUE(kSettings[korvane::ext::kApmBrowserKey].system_only);
  EXPECT_FALSE(kSettings[korvane::ext::kLogLevel].system_only);
}

TEST(ParseLogLevel, OneCharacterFromZeroToFour) {
  struct Case {
    const char* text;
    bool ok;
    int64_t level;
  } cases[] = {{"0", true, 0},  {"4", true, 4},   {"x", true, 0}, {"-", true, 0},  {"5", false, 0},
               {"7", false, 0}, {"12", false, 0}, {"", false, 0}, {"01", false, 0}};
  for (const Case& c : cases) {
    int64_t level = 99;
    EXPECT_EQ(korvane::ext::ParseLogLevel(c.text, strlen(c.text), &level), c.ok) << c.text;
    EXPECT_EQ(level, c.ok ? c.level : 99) << c.text;
  }
}

TEST(Settings, SecretNames) {
  EXPECT_TRUE(korvane::ext::IsSecretEnvName("KORVANE_ENV_TOKEN"));
  EXPECT_TRUE(korvane::ext::IsSecretEnvName("KORVANE_SERVER_TOKEN"));
  EXPECT_TRUE(korvane::ext::IsSecretEnvName("KORVANE_QUERY"));
  EXPECT_FALSE(korvane::ext::IsSecretEnvName("KORVANE_ENV_ID"));
}

}  // namespace
