// Copyright korvane authors.

#include "console/tablewriter/format.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace korvane::tablewriter {
namespace {

TEST(FormatTest, DefaultsAndCellPatterns) {
  format f = NewFormat();
  EXPECT_EQ(f.Line, "%s%s%s%s");
  EXPECT_EQ(f.LineNoSeparator, "%s%s");
  ASSERT_TRUE(NumberPattern().ok() && PercentPattern().ok() && ColorSequencePattern().ok());

  struct Case {
    const char* cell;
    bool number;
    bool colour;
  };
  // The empty cell counts as a number, and a four-digit parameter is too long for a colour
  // sequence.
  for (const Case& c : std::initializer_list<Case>{
           {"12", true, false},
           {"-3.25", true, false},
           {".5", true, false},
           {"", true, false},
           {"1.2.3", false, false},
           {"12 ms", false, false},
           {"\x1b[1;31mred\x1b[0m", false, true},
           {"\x1b[K", false, true},
           {"\x1b[1234m", false, false},
       }) {
    // FullMatch needs the whole cell to fit, so "12 ms" fails even though it starts with digits.
    EXPECT_EQ(RE2::FullMatch(c.cell, NumberPattern()), c.number) << c.cell;
    // PartialMatch finds a colour sequence anywhere in the cell, so text around it does not
    // matter.
    EXPECT_EQ(RE2::PartialMatch(c.cell, ColorSequencePattern()), c.colour) << c.cell;
  }
}

}  // namespace
}  // namespace korvane::tablewriter
