// Copyright korvane authors.
#include "base/urlquery.h"

#include <gtest/gtest.h>

namespace korvane::urlquery {
namespace {

TEST(URLQuery, ParseKeepsGoodPairsAndReportsTheFirstBadEscape) {
  Values v;
  // Both "%zz" and the truncated "%4" are bad escapes, yet only the first is reported, and the
  // pairs after it, such as d, are still read.
  Status s = ParseQuery("a=1&b=x+y;a=2&&c&bad=%zz&d=%2B&e=%4", &v);
  EXPECT_EQ(s.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FirstValue(v, "b"), "x y");
  EXPECT_EQ(FirstValue(v, "c"), "");
  EXPECT_EQ(FirstValue(v, "d"), "+");
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(v.count("e"), 0u);
  // A missing key and a key with an empty value, like c, both give "".
  EXPECT_EQ(FirstValue(v, "missing"), "");
}

TEST(URLQuery, EncodeSortsAndEscapes) {
  Values v{{"z", {"a b", "&="}}, {"a", {"~-_."}}};
  EXPECT_EQ(EncodeValues(v), "a=~-_.&z=a+b&z=%26%3D");
  Values back;
  // Parsing the encoded text must give back the same map, value order included.
  ASSERT_TRUE(ParseQuery(EncodeValues(v), &back).ok());
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace korvane::urlquery
