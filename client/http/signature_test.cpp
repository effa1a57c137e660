// Copyright korvane authors.
#include "client/http/signature.h"

#include <gtest/gtest.h>

#include "client/http/json.h"

namespace korvane::http {
namespace {

// A failed decode is reported, but the partly filled Signature is still returned, so the later
// checks also run.
Signature decode(const std::string& text) {
  Signature s;
  Status st = json::Unmarshal(text, &s);
  EXPECT_TRUE(st.ok()) << st.message();
  return s;
}

// The third case shows every formatting rule together: "flag_cpu" 1.9 becomes 1, true becomes 0,
// "1" becomes 0, an object title becomes empty, and ratio 2 becomes "2.00". All are emitted in
// byte order of the names.
TEST(Signature, QueryTextOrderAndValueRules) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"query_string":"Q=1","signature":"S","options":{"timespan_threshold_ratio":0.25,"profile_title":"T","aggreg_samples":10}})",
       "Q=1&signature=S&aggreg_samples=10&profile_title=T&timespan_threshold_ratio=0.25"},
      {R"({"query_string":"a=1&signature=X","signature":"S","options":{"flag_cpu":1}})",
       "a=1&signature=X&flag_cpu=1"},
      {R"({"query_string":"q","signature":"S","options":{"timespan_threshold_ratio":2,"flag_cpu":1.9,"flag_nw":true,"profile_title":{"a":1},"no_anon":"1"}})",
       "q&signature=S&flag_cpu=1&flag_nw=0&no_anon=0&profile_title=&timespan_threshold_ratio=2.00"},
      {R"({"query_string":"q","signature":"S","options":[]})", "q&signature=S"},
      {R"({"query_string":"q","signature":"S"})", "q&signature=S"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.json).String(), c.want) << c.json;
}

// With list-shaped options, "run" still returns 1 but stores nothing, so the query text carries no
// options.
TEST(Signature, OptionsSentAsAListIgnoreSetters) {
  Signature s = decode(R"({"query_string":"q","signature":"S","options":[]})");
  s.Options.SetInt("aggreg_samples", 3);
  EXPECT_EQ(s.DetermineAggregSamples("run", 0), 1);
  EXPECT_EQ(s.String(), "q&signature=S");
  EXPECT_TRUE(s.Options.IsSlice());
  // Null options read as a list too, in any spelling; absent ones were never read.
  EXPECT_TRUE(decode(R"({"query_string":"q","OPTIONS":null})").Options.IsSlice());
  // Both members match "options". The test expects the null one to decide, leaving a list.
  EXPECT_TRUE(decode(R"({"options":{"a":1},"Options":null})").Options.IsSlice());
  Signature absent = decode(R"({"query_string":"q"})");
  EXPECT_FALSE(absent.Options.IsSlice() || absent.Options.IsMap());
}

// Case "agentIds=a%25zz": ParseQuery yields "a%zz", which QueryUnescape then rejects. Case "%zz"
// elsewhere in the query makes ParseQuery itself fail, so no ids are returned.
TEST(Signature, AgentIDsAndRequestID) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::string request;
  } cases[] = {
      {"expires=1", {""}, ""},
      {"agentIds=a%252Cb", {"a", "b"}, ""},
      {"agentIds=x,request-id-korvane-yml;other=1", {"x", "request-id-korvane-yml"}, "korvane-yml"},
      {"agentIds=request-id-", {"request-id-"}, ""},
      {"agentIds=a&bad=%zz", {}, ""},
      {"agentIds=a%25zz", {}, ""},  // the second decoding fails
  };
  for (const auto& c : cases) {
    Signature s;
    s.QueryString = c.query;
    EXPECT_EQ(s.AgentIDs(), c.ids) << c.query;
    EXPECT_EQ(s.RequestID(), c.request) << c.query;
  }
}

TEST(Signature, TimespanThreshold) {
  struct Case {
    std::string options;
    double nanos, want;
  } cases[] = {
      {R"({"timespan_threshold_ratio":0.5,"timespan_threshold_min":100,"timespan_threshold_max":2000})",
       1e9, 500},
      {R"({"timespan_threshold_ratio":0.5,"timespan_threshold_min":100,"timespan_threshold_max":2000})",
       1e10, 2000},
      {R"({"timespan_threshold_ratio":0.5,"timespan_threshold_min":100})", 1e10, 100},
      {R"({"timespan_threshold_ratio":0.001})", 1.5e6, 0},
  };
  for (const auto& c : cases) {
    Signature s = decode(R"({"query_string":"q","signature":"S","options":)" + c.options + "}");
    EXPECT_EQ(s.ComputeTimespanThresholdFunc(c.nanos), c.want);
    EXPECT_EQ(s.Options.GetFloat("timespan_threshold"), c.want);
    // The stored threshold is printed through GetInt, so the expected text uses the integer value,
    // for example "&timespan_threshold=500".
    EXPECT_NE(s.String().find("&timespan_threshold=" + std::to_string(static_cast<int>(c.want))),
              std::string::npos);
  }
}

// The "stored" column shows what DetermineAggregSamples leaves in the options: "upload" stores 1
// even though it returns 5.
TEST(Signature, DetermineAggregSamples) {
  struct Case {
    std::string command;
    int64_t n, want;
    std::string stored;  // option text after the call ("" = none)
  } cases[] = {
      {"upload", 5, 5, "&aggreg_samples=1"},
      {"curl", 0, 0, ""},
      {"curl", 4, 4, "&aggreg_samples=4"},
      {"run", 0, 1, "&aggreg_samples=1"},
      {"agent", 0, 0, ""},
  };
  for (const auto& c : cases) {
    Signature s = decode(R"({"query_string":"q","signature":"S","options":{}})");
    EXPECT_EQ(s.DetermineAggregSamples(c.command, c.n), c.want) << c.command;
    EXPECT_EQ(s.String(), "q&signature=S" + c.stored) << c.command;
  }
  // A decoded 10.0 is read back as 10 through truncation when the command has no rule of its own.
  Signature s = decode(R"({"query_string":"q","signature":"S","options":{"aggreg_samples":10.0}})");
  EXPECT_EQ(s.DetermineAggregSamples("agent", 0), 10);
}

TEST(Signature, HasOptionAndArrayDecoding) {
  Signature s = decode(
      R"({"query_string":"q","signature":"S","options":{"a":1,"b":1.7,"c":true,"d":2},"_links":{"self":{"href":"/x","title":3}}})");
  EXPECT_TRUE(s.HasOption("a"));
  EXPECT_TRUE(s.HasOption("b"));
  EXPECT_FALSE(s.HasOption("c"));
  EXPECT_FALSE(s.HasOption("d"));
  EXPECT_TRUE(s.IsOptionAvailable("c"));
  ASSERT_TRUE(s.Links.has_value());
  EXPECT_EQ(s.Links->GetLink("self"), "/x");
  EXPECT_FALSE(s.Links->HasLink("other"));
  Array a;
  // A string is rejected, and the Array stays never-decoded, with neither flag set.
  EXPECT_FALSE(a.UnmarshalJSON("\"text\"").ok());
  EXPECT_FALSE(a.IsMap() || a.IsSlice());
  EXPECT_TRUE(a.UnmarshalJSON("null").ok());
  EXPECT_TRUE(a.IsSlice());
  Signature bad;
  // Options that are a string fail the whole Signature decode.
  EXPECT_FALSE(json::Unmarshal(R"({"options":"x"})", &bad).ok());
}

// Signatures are copied between commands; a copy must own its members.
TEST(Signature, ArrayCopiesAreIndependent) {
  Array a;
  ASSERT_TRUE(a.UnmarshalJSON(R"({"k":"v"})").ok());
  Array copied = a;
  copied.SetString("k", "w");
  Array assigned;
  assigned = copied;
  assigned.SetString("k", "x");
  Array moved = std::move(assigned);
  EXPECT_EQ(a.GetString("k"), "v");
  EXPECT_EQ(copied.GetString("k"), "w");
  EXPECT_EQ(moved.GetString("k"), "x");
  EXPECT_TRUE(moved.IsMap());

  // A copy of a never-decoded Array stays never-decoded, so its setters store nothing.
  Array never;
  Array fromNever = never;
  fromNever.SetString("k", "v");
  EXPECT_EQ(fromNever.Len(), 0u);
  EXPECT_FALSE(fromNever.IsMap() || fromNever.IsSlice());
}

}  // namespace
}  // namespace korvane::http
