// Copyright korvane authors.
#include "client/http/units.h"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// 725 and 723 sit on either side of the 0.95 step to the next unit, and 5 TiB stays in GB, the
// largest unit.
TEST(UnitsTest, ByteSize) {
  struct {
    double in;
    const char* want;
  } cases[] = {{0, "0B"},
               {0.4, "0B"},
               {-1536, "-1.5KB"},
               {512, "512B"},
               {723, "723B"},
               {725, "1KB"},
               {1536, "1.5KB"},
               {1024000, "1MB"},
               {5.0 * 1024 * 1024 * 1024 * 1024, "5120GB"},
               {118 * 1048576.0, "118MB"},
               {20971520, "20MB"}};
  for (const auto& c : cases) EXPECT_EQ(ByteSize{c.in}.String(), c.want) << c.in;
}

// 999.6 rounds to four digits, "1000µs", without moving to ms. 59499999 is past 59 s, so it takes
// the long form and rounds to whole seconds.
TEST(UnitsTest, MicrosecondDuration) {
  struct {
    double in;
    const char* want;
  } cases[] = {{0, "0\u00b5s"},
               {0.5, "1\u00b5s"},
               {999, "999\u00b5s"},
               {999.6, "1000\u00b5s"},
               {1500, "1.5ms"},
               {12345, "12.3ms"},
               {123456, "123ms"},
               {999999, "1000ms"},
               {58900000, "58.9s"},
               {59499999, "59s"},
               {59500000, "1min"},
               {3600000000.0, "1h"},
               {3661000000.0, "1h 1min 1s"},
               {-1500, "-1.5ms"},
               // Negative long spans: a minus and the long form of the size.
               {-3661000000.0, "-1h 1min 1s"},
               {-59500000, "-1min"}};
  for (const auto& c : cases) EXPECT_EQ(MicrosecondDuration{c.in}.String(), c.want) << c.in;
}

TEST(UnitsTest, FormatNumber) {
  // 99.95 rounds at three significant digits to 100, which is printed whole.
  EXPECT_EQ(formatNumber(99.95, 2), "100");
  EXPECT_EQ(formatNumber(0.012345, 2), "0.01");
  // The minus sign counts toward the three characters, so -9.96 prints as "-10" with no decimals.
  EXPECT_EQ(formatNumber(-9.96, 2), "-10");
  EXPECT_EQ(formatNumber(0, 2), "0");
  // Six decimals give "0.000000"; the zeros and then the bare point are removed, leaving "0".
  EXPECT_EQ(shortDecimal(0.0000004), "0");
  EXPECT_EQ(shortDecimal(2.5), "2.5");
  EXPECT_EQ(shortDecimal(100), "100");
}

}  // namespace
}  // namespace korvane::http
