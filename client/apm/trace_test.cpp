// Copyright korvane authors.
#include "client/apm/trace.h"

#include <gtest/gtest.h>

#include "tools/standin/standin.h"

namespace korvane::apm {
namespace {

TEST(TraceTest, ParsingAndValidation) {
  const std::vector<std::string> base = {"timestamp: 1", "sample-rate: 1"};
  auto with = [&](std::vector<std::string> extra, bool keepBase = true) {
    std::vector<std::string> l = keepBase ? base : std::vector<std::string>{};
    l.insert(l.end(), extra.begin(), extra.end());
    return l;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string error;  // "" for success
  } cases[] = {
      {"valid", with({}), ""},
      {"noop needs no timestamp", {"capabilities: trace, noop"}, ""},
      {"no timestamp", {"sample-rate: 1"}, "Invalid APM payload: 'timestamp' is required"},
      {"empty timestamp",
       {"timestamp:   ", "sample-rate: 1"},
       "Invalid APM payload: 'timestamp' is required"},
      {"negative timestamp",
       {"timestamp: -1", "sample-rate: 1"},
       "Invalid APM payload: 'timestamp' must contains a positive int"},
      {"text timestamp",
       {"timestamp: soon", "sample-rate: 1"},
       "Invalid APM payload: 'timestamp' must contains a positive int"},
      {"hex timestamp",
       {"timestamp: 0x10", "sample-rate: 1"},
       "Invalid APM payload: 'timestamp' must contains a positive int"},
      {"no sample rate", {"timestamp: 1"}, "Invalid APM payload: 'sample-rate' is required"},
      {"empty sample rate",
       {"timestamp: 1", "sample-rate:"},
       "Invalid APM payload: 'sample-rate' must contains a valid sample-rate"},
      {"rate above 1",
       {"timestamp: 1", "sample-rate: 1.5"},
       "Invalid APM payload: 'sample-rate' must contains a valid sample-rate"},
      {"rate with exponent and sign", {"timestamp: +1e3", "sample-rate: 5e-1"}, ""},
      {"blank before the colon is part of the key",
       {"timestamp : 1", "sample-rate: 1"},
       "Invalid APM payload: 'timestamp' is required"},
  };
  for (const auto& c : cases) {
    Trace t;
    Status st = newTrace(c.lines, &t);
    EXPECT_EQ(st.message(), c.error) << c.name;
  }
}

TEST(TraceTest, KeysValuesAndCredentials) {
  Trace t;
  ASSERT_TRUE(newTrace({"file-format: KorvaneApm", "KORVANE-AUTH: 12:ab", "korvane-auth: id:tok:en",
                        "Timestamp: 2", "sample-rate: 0.5", "no colon here", "uri: /first?a=1",
                        "URI: /second?b=2", "X-Custom:  spaced value  ",
                        "Timespan-3-End: App\\\\Foo::bar==>PDO::query//1 2 3",
                        "capabilities: trace, noop-like, profile"},
                       &t)
                  .ok());
  EXPECT_EQ(t.credentials, "id:tok:en");  // the last line wins; the value keeps its ':'
  EXPECT_EQ(t.data.count("file-format"), 0u);
  EXPECT_EQ(t.data.count("korvane-auth"), 0u);
  EXPECT_EQ(t.get("uri"), "/second?b=?");
  EXPECT_EQ(t.get("x-custom"), "spaced value");
  EXPECT_EQ(t.data.count("timespan-3-end"), 1u);
  EXPECT_EQ(t.sampleRate, 0.5);
  EXPECT_EQ(t.capabilities, (std::vector<std::string>{"trace", "noop-like", "profile"}));
  EXPECT_FALSE(t.hasCapability("noop"));
  EXPECT_EQ(t.get("capabilities"), "trace, noop-like, profile");
}

TEST(TraceTest, AnonymizeURI) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/search?q=shoes&page=2", "/search?page=?&q=?"},
      {"/a?x=1&x=2", "/a?x=?&x=?"},
      {"/a?x=1;y=2", "/a?x=?&y=?"},
      // A query that does not decode loses its values all the same; its keys
      // stay as sent.
      {"/a?x=%zz", "/a?x=?"},
      {"/q?next=%E0%A4%A&session=X", "/q?next=?&session=?"},
      {"/a?b%zz=1&a+b=2;b%zz=3", "/a?a+b=?&b%zz=?&b%zz=?"},
      // A URI that does not parse loses them too, and its password.
      {"/p%ZZ?token=X", "/p%ZZ?token=?"},
      {"/p\x01?token=X", "/p\x01?token=?"},
      {"https://bob:pw@shop.example/z%ZZ?k=X", "https://bob:xxxxx@shop.example/z%ZZ?k=?"},
      {"//bob:pw@shop.example/z%ZZ", "//bob:xxxxx@shop.example/z%ZZ"},
      // An absolute request target as the extension sends it, without
      // "http://": its authority is no scheme.
      {"bob:pw@shop.example/cart?coupon=X", "bob:xxxxx@shop.example/cart?coupon=?"},
      {"bob:pw@shop.example:8080/a?x=X", "bob:xxxxx@shop.example:8080/a?x=?"},
      {"Bob:p@ss:w@Shop.example/a", "Bob:xxxxx@Shop.example/a"},
      {":pw@shop.example?x=1", ":xxxxx@shop.example?x=?"},
      {"bob@shop.example/cart?c=1", "bob@shop.example/cart?c=?"},
      {"shop.example:8080/a?x=1", "shop.example:8080/a?x=?"},
      {"/users/bob:pw@x?y=1", "/users/bob:pw@x?y=?"},  // a path holds no authority
      {"/plain", "/plain"},
      {"/a b?x=1", "/a%20b?x=?"},
      {"https://user@example.com/p?token=secret#frag", "https://user@example.com/p?token=?#frag"},
      {"https://user:hunter2@example.com/p?x=1", "https://user:xxxxx@example.com/p?x=?"},
      {"https://user:hunter2@example.com/p", "https://user:xxxxx@example.com/p"},
      {"https://user:@example.com/p", "https://user:xxxxx@example.com/p"},
      {"/a?flag&x=1", "/a?flag=?&x=?"},
      // Decoded keys keep their readable form, but nothing that can end a line.
      {"/a?na+me=1&k%C3%A9=2", "/a?k\xC3\xA9=?&na me=?"},
      {"/a?x%0D%0Afile-format:%20KorvaneApm%0A--------=1",
       "/a?x%0D%0Afile-format: KorvaneApm%0A--------=?"},
      {"/a?%00=1&100%25=2", "/a?%00=?&100%25=?"},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizeURI(c.in), c.out) << c.in;
}

// A query key built to forge lines, a separator and a whole trace stays inside
// its own trace's uri line.
TEST(TraceTest, ForgedLinesStayInOneTrace) {
  const std::string forged =
      "uri: /x?a%0A--------%0Afile-format%3A%20KorvaneApm%0Atimestamp%3A%201%0Auri%3A%20/evil=1";
  Trace t;
  ASSERT_TRUE(
      newTrace({"timestamp: 1", "sample-rate: 1", forged, "other: va\rlue\n-------- "}, &t).ok());
  std::string body;
  AppendTraceBlock(t, &body);
  body += kTraceSeparatorLine;
  AppendTraceBlock(t, &body);
  auto blocks = standin::SplitTraceBatch(body);
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& b : blocks) {
    EXPECT_EQ(b.rfind("file-format: KorvaneApm\n", 0), 0u) << b;
    EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 4) << b;     // file-format + 4 entries
    EXPECT_EQ(b.find("\nfile-format"), std::string::npos) << b;  // no second trace begins inside
  }
}

TEST(TraceTest, HostileLinesNeverBreakParsing) {
  const std::string big(1 << 20, 'a');
  std::vector<std::string> lines = {"timestamp: 1",
                                    "sample-rate: 1",
                                    ":",
                                    "::::",
                                    ": only value",
                                    big,
                                    big + ":" + big,
                                    "uri: /?" + big + "=" + big,
                                    "timespan-1-end: " + big,
                                    "timespan-2-end: //",
                                    std::string("k\0ey: v\0al", 10),
                                    "uri-x: \xff\xfe"};
  Trace t;
  EXPECT_TRUE(newTrace(lines, &t).ok());
  EXPECT_EQ(t.get(""), "only value");
  std::string body;
  AppendTraceBlock(t, &body);
  EXPECT_EQ(body.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace korvane::apm
