// Copyright korvane authors.
#include "client/apm/env_config.h"

#include <gtest/gtest.h>

namespace korvane::apm {
namespace {

constexpr const char* kConfig = R"({
  "key_pages": [
    {"id": "kp1", "http_method": "GET", "matcher_type": "uri", "matcher_pattern": "/a", "profile": true,
     "timespan_threshold": 25},
    {"ID": "kp2", "HTTP_METHOD": "POST", "matcher_type": "regex", "matcher_pattern": "^/b", "profile": false}
  ],
  "languages": {"php": {"fn-args": {"PDO::query": "1"}, "timespans": ["=App\\Kernel::handle"]}, "python": null},
  "browser_key": "bk", "sample_rate": 0.25, "extended_sample_rate": 0.1, "span_time_threshold": 10,
  "traces_ttl": 60, "unknown": {"x": 1}
})";

TEST(EnvConfigTest, DecodesTheServiceAnswer) {
  EnvConfig c;
  ASSERT_TRUE(DecodeEnvConfig(kConfig, &c).ok());
  ASSERT_EQ(c.KeyPages.Pages.size(), 2u);
  EXPECT_EQ(c.KeyPages.Pages[0].TimespanThreshold, 25);
  EXPECT_EQ(c.KeyPages.Pages[1].HttpMethod, "POST");
  EXPECT_TRUE(c.KeyPages.Pages[0].CanProfile());
  EXPECT_FALSE(c.KeyPages.Pages[1].CanProfile());
  EXPECT_EQ(c.Languages["php"].FunctionArgs.at("PDO::query"), "1");
  EXPECT_EQ(c.Languages["php"].Timespans, (TimespanList{"=App\\Kernel::handle"}));
  EXPECT_EQ(c.BrowserKey, "bk");
  EXPECT_EQ(c.SampleRate, 0.25);
  EXPECT_EQ(c.ExtendedSampleRate, 0.1);
  EXPECT_EQ(c.SpanTimeThreshold, 10);
  EXPECT_EQ(c.TracesTTL, 60);
  EXPECT_EQ(c.String(), "kp1:(GET, uri, /a, true) kp2:(POST, regex, ^/b, false) ");

  // Absent members read zero, not the defaults of a new bucket.
  EnvConfig empty;
  ASSERT_TRUE(DecodeEnvConfig("{}", &empty).ok());
  EXPECT_EQ(empty.SampleRate, 0);
  EXPECT_EQ(empty.TracesTTL, 0);
}

TEST(EnvConfigTest, UndecodableAnswers) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"key_pages":[{"id":"a"},{"id":"b"},{"id":"a"}]})",
       "Key-page's ID 'a' is already defined"},
      {R"({"sample_rate":"high"})", ""},
      {R"({"traces_ttl":1.5})", ""},
      {"", ""},
      {"not json", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    EnvConfig cfg;
    Status st = DecodeEnvConfig(c.body, &cfg);
    EXPECT_FALSE(st.ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(st.message(), c.error);
    }
  }
}

TEST(EnvConfigTest, MergeKeepsLocksOfSurvivingPagesAndThePositiveTTL) {
  EnvConfig current = EnvConfig::Default(nullptr);
  ASSERT_TRUE(current.KeyPages
                  .UnmarshalJSON(R"([{"id":"keep","profile":true},{"id":"gone","profile":true}])")
                  .ok());
  current.KeyPages.findKeyPage("keep")->lockProfiling();
  current.KeyPages.findKeyPage("gone")->lockProfiling();

  EnvConfig next;
  ASSERT_TRUE(
      DecodeEnvConfig(R"({"key_pages":[{"id":"new","profile":true},{"id":"keep","profile":true}]})",
                      &next)
          .ok());
  current.merge(next, "v2");
  EXPECT_EQ(current.Version, "v2");
  EXPECT_EQ(current.TracesTTL, 3600);  // 0 in the answer keeps the TTL
  EXPECT_EQ(current.SampleRate, 0);    // absent in the answer: 0
  ASSERT_EQ(current.KeyPages.Pages.size(), 2u);
  EXPECT_TRUE(current.KeyPages.findKeyPage("keep")->ProfilingLocked());
  EXPECT_TRUE(current.KeyPages.findKeyPage("new")->CanProfile());
  EXPECT_EQ(current.KeyPages.findKeyPage("gone"), nullptr);

  EnvConfig ttl;
  ASSERT_TRUE(DecodeEnvConfig(R"({"traces_ttl":120})", &ttl).ok());
  current.merge(ttl, "v3");
  EXPECT_EQ(current.TracesTTL, 120);

  // A copy is independent of the original.
  KeyPagesCollection copy = current.KeyPages.DeepCopy();
  copy.Pages.clear();
  EXPECT_EQ(current.KeyPages.Pages.size(), 0u);  // v3 had no key pages
}

}  // namespace
}  // namespace korvane::apm
