// Copyright korvane authors.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "src/trace/message.h"

namespace korvane::ext {
namespace {

TEST(SampleSelects, RatesAndDraws) {
  struct Case {
    double rate;
    int64_t draw;
    bool selected;
  } cases[] = {
      {0, 1, false},       {0, 0, false},        {1, 100000, true},    {1, 1, true},
      {0.25, 25000, true}, {0.25, 25001, false}, {0.000001, 1, false}, {0.00001, 1, true},
      {1.5, 100000, true}, {-0.5, 1, false},     {0.5, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SampleSelects(c.rate, c.draw), c.selected) << c.rate << " " << c.draw;
  }
}

// Over a seeded run of draws the share selected follows the rate.
TEST(SampleSelects, SeededDrawsFollowTheRate) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int64_t> draw(1, kSampleDrawMax);
  for (double rate : {0.0, 0.1, 0.5, 1.0}) {
    int selected = 0;
    for (int i = 0; i < 20000; i++) selected += SampleSelects(rate, draw(random)) ? 1 : 0;
    EXPECT_NEAR(selected / 20000.0, rate, 0.02) << rate;
  }
}

TEST(UriFromRequestUri, Schemes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b?c=d", "/a/b?c=d"},
      {"https://shop.example/cart?x=1", "shop.example/cart?x=1"},
      {"HTTP://shop.example/", "shop.example/"},
      {"http:/x", "http:/x"},
      {"ftp://x/y", "ftp://x/y"},
      {"https:/", "https:/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UriFromRequestUri(c.in), c.out) << c.in;
}

TEST(ValidTraceId, LettersAndDigitsUpTo64) {
  EXPECT_TRUE(ValidTraceId("a"));
  EXPECT_TRUE(ValidTraceId("Ab9xYz012"));
  EXPECT_TRUE(ValidTraceId(std::string(64, 'z')));
  EXPECT_FALSE(ValidTraceId(""));
  EXPECT_FALSE(ValidTraceId(std::string(65, 'z')));
  for (const char* bad : {"ab\ncd", "ab\rcd", "ab-cd", "ab cd", "ab%0A", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(ValidTraceId(bad)) << bad;
  }
  EXPECT_FALSE(ValidTraceId(std::string("ab\0cd", 5)));
}

TEST(EncodeLineValue, KeepsEveryValueOnOneLine) {
  EXPECT_EQ(EncodeLineValue("/plain?x=1%20y"), "/plain?x=1%20y");
  EXPECT_EQ(EncodeLineValue("/a\nkorvane-auth: evil:evil\r\n"),
            "/a%0Akorvane-auth: evil:evil%0D%0A");
  EXPECT_EQ(EncodeLineValue(std::string("a\0b", 3)), "a%00b");
}

TEST(ParseFormQuery, Pairs) {
  auto pairs = ParseFormQuery("trace_id=abc&span_id=d%20e+f&trace_id=xyz&flag&=v&bad=%zz%4");
  EXPECT_EQ(pairs["trace_id"], "xyz");
  EXPECT_EQ(pairs["span_id"], "d e f");
  EXPECT_EQ(pairs["flag"], "");
  EXPECT_EQ(pairs["bad"], "%zz%4");
  EXPECT_EQ(pairs.count(""), 0u);
  EXPECT_EQ(ParseFormQuery("a=%0A")["a"], "\n");
}

}  // namespace
}  // namespace korvane::ext
