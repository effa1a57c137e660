// Copyright korvane authors.

#include "src/log_line.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using korvane::ext::FormatCtime;

// strftime with "%a %b %e %H:%M:%S %Y" rebuilds ctime's layout without the trailing newline (%e
// pads the day with a space), so each stamp is checked against the C library's own UTC conversion.
TEST(FormatCtime, MatchesCtimeInUtc) {
  const int64_t stamps[] = {0,         951782400 /* 2000-02-29 */, 1700000000, 4102444799, 86399,
                            1234567890};
  for (int64_t t : stamps) {
    time_t tt = static_cast<time_t>(t);
    struct tm utc;
    gmtime_r(&tt, &utc);
    char want[32];
    strftime(want, sizeof(want), "%a %b %e %H:%M:%S %Y", &utc);
    char got[25];
    FormatCtime(t, 0, got);
    EXPECT_EQ(std::string(got), std::string(want)) << t;
  }
}

TEST(FormatCtime, AppliesTheZoneOffset) {
  char got[25];
  // At second 0 an offset of -3600 lands one hour before the epoch, so day, month and year all
  // roll back.
  FormatCtime(0, -3600, got);  // one hour west of UTC
  EXPECT_EQ(std::string(got), "Wed Dec 31 23:00:00 1969");
  // 1700000000 is 22:13:20 UTC on Nov 14; two hours east carries it past midnight into the next
  // day.
  FormatCtime(1700000000, 2 * 3600, got);
  EXPECT_EQ(std::string(got), "Wed Nov 15 00:13:20 2023");
}

TEST(LogPrefix, TagsAndPid) {
  char line[128];
  size_t n = korvane::ext::FormatLogPrefix(line, sizeof(line), 0, 0, 4242, korvane::ext::kLogFatal);
  EXPECT_EQ(std::string(line, n), "Thu Jan  1 00:00:00 1970 (4242): [Fatal Error] ");
  const struct {
    int level;
    const char* tag;
  } tags[] = {{1, "[Error] "}, {2, "[Warning] "}, {3, "[Info] "},
              {4, "[Debug] "}, {0, ""},           {7, ""}};
  for (const auto& t : tags) EXPECT_STREQ(korvane::ext::LogLevelTag(t.level), t.tag);
  // Output is cut to the buffer, always terminated.
  char small[8];
  // An 8-byte buffer holds 7 characters plus the zero byte, so the returned length is 7 and only
  // "Thu Jan" survives.
  n = korvane::ext::FormatLogPrefix(small, sizeof(small), 0, 0, 1, 1);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::string(small), "Thu Jan");
}

}  // namespace
