// Copyright korvane authors.
#include "client/http/cache_control.h"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The cases check both sides of the 86400-second cap, values that fail to parse and read as 0, and
// a negative value that passes through.
TEST(CacheControlTest, ExtractMaxAge) {
  struct {
    const char* header;  // null: no header
    Duration want;
  } cases[] = {
      {"max-age=60", seconds(60)},
      {"MAX-AGE=60", seconds(60)},
      {"public, max-age=100000", hours(24)},
      {"max-age=86400", hours(24)},
      {"max-age=86399", seconds(86399)},
      {"max-age=99999999999999999", hours(24)},
      {"max-age=abc", Duration(0)},
      {"max-age", Duration(0)},
      {"no-cache", Duration(0)},
      {nullptr, Duration(0)},
      {"", Duration(0)},
      {"max-age =60", Duration(0)},
      {"max-age=-5", seconds(-5)},
      {"max-age=\"60\"", Duration(0)},
      // A token ends only at a blank, tab, quote, comma or semicolon.
      {"max-age=6\f0", Duration(0)},
      {"max-age=+60", seconds(60)},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.header) h.Set("cache-control", c.header);
    // The streamed header text names the failing case, and "(none)" marks the case with no header
    // set.
    EXPECT_EQ(extractMaxAge(h), c.want) << (c.header ? c.header : "(none)");
  }
}

// The directive accessors read the parsed map directly, without the 24-hour cap of extractMaxAge.
TEST(CacheControlTest, Directives) {
  EXPECT_EQ(ParseHTTPCacheControl("max-stale").MaxStale(), Duration::max());
  EXPECT_EQ(ParseHTTPCacheControl("max-stale=10").MaxStale(), seconds(10));
  EXPECT_EQ(ParseHTTPCacheControl("public").MaxStale(), Duration(-1));
  EXPECT_EQ(ParseHTTPCacheControl("min-fresh=x").MinFresh(), Duration(-1));
  // The private value keeps its quotes, because only blanks are trimmed from values.
  auto priv = ParseHTTPCacheControl(R"(private="Set-Cookie", no-store)");
  EXPECT_TRUE(priv.Private().first);
  EXPECT_EQ(priv.Private().second, "\"Set-Cookie\"");
  EXPECT_TRUE(priv.NoStore());
  EXPECT_FALSE(priv.Public());
  // ';' and ',' both separate directives, a repeated name keeps its last value, and names are
  // lower-cased before lookup.
  auto later = ParseHTTPCacheControl("max-age=1; max-age=2, Must-Revalidate");
  EXPECT_EQ(later.MaxAge(), seconds(2));
  EXPECT_TRUE(later.MustRevalidate());
}

}  // namespace
}  // namespace korvane::http
