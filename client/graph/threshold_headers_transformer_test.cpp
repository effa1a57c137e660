// Copyright korvane authors.

#include "client/graph/threshold_headers_transformer.h"

#include <gtest/gtest.h>

#include "client/graph/profile.h"

namespace korvane::graph {
namespace {

// A call line for call whose first value is moment, as the transformer reads it.
std::string span(std::string_view call, int64_t moment) {
  return std::string(call) + "//" + std::to_string(moment) + " 0";
}

// For a==>b the complete pairs 1, 2 and 3 last 5, 9 and 7, so with maxEvent 2 pairs 2 and 3 stay;
// pair 5 has no end and goes, while the single pairs of c and x stay.
TEST(ThresholdHeaders, KeepsTheLongestSpansPerCall) {
  auto p = NewProfile(nullptr, "Linux test");
  p->Header = {
      {"profile-title", "t"},
      {"threshold-1-start", span("a==>b", 0)},
      {"threshold-1-end", span("a==>b", 5)},
      {"threshold-2-start", span("a==>b", 10)},
      {"threshold-2-end", span("a==>b", 19)},
      {"threshold-3-start", span("a==>b", 20)},
      {"threshold-3-end", span("a==>b", 27)},
      {"threshold-4-start", span("c", 0)},
      {"threshold-4-end", span("c", 1)},        // another call: counted apart
      {"threshold-5-start", span("a==>b", 0)},  // no end: dropped
      {"threshold-07-end", span("x", 9)},
      {"threshold-7-start", span("x", 4)},  // leading zero
  };
  ASSERT_TRUE(NewThresholdHeadersTransformer(2)->TransformProfile(p.get()).ok());
  // Pair 7 is kept under both keys as written, since its start is found through the parsed index.
  HeaderMap want = {
      {"profile-title", "t"},
      {"threshold-2-start", span("a==>b", 10)},
      {"threshold-2-end", span("a==>b", 19)},
      {"threshold-3-start", span("a==>b", 20)},
      {"threshold-3-end", span("a==>b", 27)},
      {"threshold-4-start", span("c", 0)},
      {"threshold-4-end", span("c", 1)},
      {"threshold-07-end", span("x", 9)},
      {"threshold-7-start", span("x", 4)},
  };
  EXPECT_EQ(p->Header, want);
}

TEST(ThresholdHeaders, EqualSpansKeepTheirOrder) {
  auto p = NewProfile(nullptr, "Linux test");
  p->Header = {
      {"threshold-1-start", span("a", 0)},
      {"threshold-1-end", span("a", 5)},
      {"threshold-2-start", span("a", 0)},
      {"threshold-2-end", span("a", 5)},
  };
  // With maxEvent 1 and two spans of length 5, the one met first in the header walk is kept.
  ASSERT_TRUE(NewThresholdHeadersTransformer(1)->TransformProfile(p.get()).ok());
  EXPECT_EQ(p->Header.size(), 2u);
  EXPECT_TRUE(p->Header.contains("threshold-1-end"));
  // Less puts the larger Value first: Less(1, 0) holds because 3 > 1, and after Swap the 3 leads.
  ThresholdSlice s;
  s.push_back(Threshold{.Value = 1});
  s.push_back(Threshold{.Value = 3});
  EXPECT_TRUE(s.Less(1, 0));
  s.Swap(0, 1);
  EXPECT_EQ(s[0].Value, 3);
  EXPECT_EQ(s.Len(), 2u);
}

TEST(ThresholdHeaders, MalformedPairsFailAndLeaveHeadersAlone) {
  // A profile's headers are a peer's text: the errors, which the agent logs,
  // quote them cut.
  const std::string longText(700000, 'z');
  // The expected error text: the first 64 characters of the long part, then its length in bytes.
  const std::string cut = std::string(64, 'z') + "\u2026(700000 bytes)";
  // Checks run in order: suffix before index, index before the end line, and the end line before
  // the lookup of its start, so "threshold-1-middle" fails on its suffix and "threshold-x-end" on
  // its index.
  struct Case {
    HeaderMap header;
    std::string err;
  } cases[] = {
      {{{"threshold-1-" + longText, "x"}},
       "Error while decoding threshold: invalid \"" + cut + "\" suffix"},
      {{{"threshold-" + longText + "-end", span("a", 5)}},
       "Error while decoding threshold index: invalid number \"" + cut + "\": invalid syntax"},
      {{{"threshold-1-end", "a//" + longText + " 0"}},
       "Error while decoding threshold end value: invalid number \"" + cut + "\": invalid syntax"},
      {{{"threshold-1-end", span("a", 5)}, {"threshold-1-start", "a//" + longText}},
       "Error while decoding threshold start value: invalid number \"" + cut +
           "\": invalid syntax"},
      {{{"threshold-1-end", span("a", 5)}},
       "Error while decoding threshold: \"threshold-1-start\" not found"},
      {{{"threshold-12", "x"}}, "Error while decoding threshold: second '-' not found"},
      {{{"threshold-1-middle", "x"}}, "Error while decoding threshold: invalid \"middle\" suffix"},
      {{{"threshold-x-end", span("a", 5)}},
       "Error while decoding threshold index: invalid number \"x\": invalid syntax"},
      {{{"threshold-1-end", "no slashes"}},
       "Error while decoding threshold value: No double-slash detected."},
      {{{"threshold-1-end", "a//y 0"}},
       "Error while decoding threshold end value: invalid number \"y\": invalid syntax"},
      {{{"threshold-1-end", span("a", 5)}, {"threshold-1-start", "a"}},
       "Error while decoding threshold start value: No double-slash detected."},
      {{{"threshold-1-end", span("a", 5)}, {"threshold-1-start", "a// 1"}},
       "Error while decoding threshold start value: invalid number \"\": invalid "
       "syntax"},
  };
  // maxEvent 100 drops nothing, so any change could only come from the failing run itself; the
  // unrelated "keep" header must survive too.
  for (const Case& c : cases) {
    auto p = NewProfile(nullptr, "Linux test");
    p->Header = c.header;
    p->Header["keep"] = "me";
    HeaderMap before = p->Header;
    EXPECT_EQ(NewThresholdHeadersTransformer(100)->TransformProfile(p.get()).message(), c.err);
    EXPECT_EQ(p->Header, before);
  }
  // TransformGraph does no work and always succeeds.
  Graph g;
  EXPECT_TRUE(NewThresholdHeadersTransformer(1)->TransformGraph(&g).ok());
}

}  // namespace
}  // namespace korvane::graph
