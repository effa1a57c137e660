// Copyright korvane authors.
#include "client/http/report.h"

#include <gtest/gtest.h>

#include "client/http/json.h"

namespace korvane::http {
namespace {

ProfileCosts costs(const std::string& text) {
  ProfileCosts c;
  EXPECT_TRUE(c.UnmarshalJSON(text).ok()) << text;
  return c;
}

TEST(ProfileCosts, FormattedCosts) {
  struct Case {
    const char* json;
    const char* dim;
    const char* cost;
    const char* comparison;
  } cases[] = {
      {R"({"wt": 1500})", "wt", "1.5ms", "+1.5ms"},
      {R"({"wt": -250})", "wt", "-250µs", "-250µs"},
      {R"({"cpu": 0})", "cpu", "0µs", "+0µs"},
      {R"({"mu": 0})", "mu", "0B", ""},
      {R"({"mu": 1536})", "mu", "1.5KB", "+1.5KB"},
      {R"({"nw": -1536})", "nw", "-1.5KB", "-1.5KB"},
      {R"({"ct": 5})", "ct", "5E+00", ""},
      {R"({"ct": 1234})", "ct", "1.234E+03", ""},
      {R"({})", "wt", "n/a", ""},
      {R"({})", "pmu", "n/a", ""},
      {R"([])", "wt", "n/a", ""},
  };
  for (const auto& c : cases) {
    ProfileCosts p = costs(c.json);
    EXPECT_EQ(p.GetFormattedCost(c.dim), c.cost) << c.json;
    EXPECT_EQ(p.GetFormattedCostForComparison(c.dim), c.comparison) << c.json;
  }
  EXPECT_EQ(costs(R"({"ct": 12})").GetCount("rq"), "12rq");
  EXPECT_EQ(costs(R"({"ct": 2.5})").GetCount("rq"), "2.5rq");
  EXPECT_EQ(costs(R"({"wt": 2})").GetCount("rq"), "n/a");
}

TEST(Profile, ChangeAsPercent) {
  struct Case {
    const char* envelope;
    const char* delta;  // null: no delta
    const char* want;
  } cases[] = {
      {R"({"wt": 150})", R"({"wt": 50})", "+50.0%"},
      {R"({"wt": 50})", R"({"wt": -50})", "-50.0%"},
      {R"({"wt": 1000})", R"({"wt": 5})", "n/s"},
      {R"({"wt": 1000})", R"({"wt": 0})", "none"},
      {R"({"wt": 1000})", nullptr, "n/a"},
      {R"({})", R"({"wt": 5})", "n/a"},
      {R"({"wt": 5})", R"({})", "n/a"},
      {R"({"wt": 5})", R"({"wt": 5})", "n/a"},  // no reference cost
  };
  for (const auto& c : cases) {
    Profile p;
    p.Envelopes = costs(c.envelope);
    if (c.delta) p.Deltas = costs(c.delta);
    EXPECT_EQ(p.GetChangeAsPercent("wt"), c.want) << c.envelope << " " << (c.delta ? c.delta : "-");
  }
}

TEST(Profile, DecodesASummaryWithLayersAndReports) {
  Profile p;
  ASSERT_TRUE(json::Unmarshal(R"({
    "_links": {"graph_url": {"href": "https://x/graph"}},
    "id": "p1", "status": {"name": "finished", "updated_at": "2021-04-02T13:50:46+0000"},
    "created_at": "2021-04-02T13:50:46.123+0200", "updated_at": null,
    "envelope": {"wt": 100, "ct": 1},
    "arguments": {"sql1": {"select 1": {"wt": 10, "ct": 2}, "select 2": {"wt": 5, "ct": 1}},
                  "sql2": {"select 3": {"wt": 1, "ct": 1}, "select 4": {"wt": 1, "ct": 1}},
                  "http": {"https://a": {"nw": 100, "ct": 1}}},
    "layers": {"sql1": "sql.queries", "sql2": "sql.queries", "http": "http.requests", "other": "sql.queries"},
    "report": {"state": "failed", "tests": [{"name": "a", "state": "failed"}, null]}
  })",
                              &p)
                  .ok());
  EXPECT_EQ(p.GraphURL(), "https://x/graph");
  EXPECT_EQ(p.Status.Name, "finished");
  EXPECT_EQ(p.Status.UpdatedAt.String(), "2021-04-02T13:50:46+0000");
  EXPECT_EQ(p.CreatedAt.String(), "2021-04-02T13:50:46+0200");
  EXPECT_EQ(p.CreatedAt.Unix() + 7200, p.Status.UpdatedAt.Unix());
  EXPECT_FALSE(p.UpdatedAt.IsSet());
  ProfileCosts sql = p.DbQueries();
  EXPECT_EQ(sql.GetFloat("wt"), 17);
  EXPECT_EQ(sql.GetFloat("ct"), 5);
  EXPECT_EQ(p.Network().GetFormattedCost("nw"), "100B");
  ASSERT_TRUE(p.Report);
  EXPECT_EQ(p.Report->DisplaySummary(), "1 failing test");
  EXPECT_EQ(p.Report->String(), "Failed");

  Profile none;
  ASSERT_TRUE(json::Unmarshal(R"({"arguments": [], "layers": {"s": "sql.queries"}})", &none).ok());
  EXPECT_EQ(none.DbQueries().GetFormattedCost("wt"), "n/a");
  EXPECT_EQ(none.Network().GetCount("rq"), "n/a");
}

TEST(Profile, RefusesTimesAndArgumentsOfAnotherForm) {
  for (const char* body : {R"({"created_at": "2021-04-02T13:50:46Z"})",
                           R"({"created_at": "2021-04-02T13:50:46+02:00"})",
                           R"({"created_at": "2021-04-02T13:50+0000"})",
                           R"({"created_at": "2021-02-30T13:50:46+0000"})", R"({"arguments": "x"})",
                           R"({"arguments": {"a": [1]}})"}) {
    Profile p;
    EXPECT_FALSE(json::Unmarshal(body, &p).ok()) << body;
  }
}

TEST(ProfileReport, DisplaySummary) {
  auto report = [](std::vector<std::string> states) {
    ProfileReport r;
    for (auto& s : states) r.Tests.push_back(ProfileReportTest{"t", s});
    return r.DisplaySummary();
  };
  EXPECT_EQ(report({"failed"}), "1 failing test");
  EXPECT_EQ(report({"successful", "errored", "successful"}), "1 errored, 2 successful tests");
  EXPECT_EQ(report({"skipped", "Successful"}), "");
  EXPECT_EQ(report({}), "");
  ProfileReport r{"some state", {}};
  EXPECT_EQ(r.String(), "Some State");
}

TEST(ProfileSlotMetadata, TitleOnlyFromAText) {
  ProfileSlotMetadata m;
  EXPECT_EQ(m.ProfileTitle(), "");
  ASSERT_TRUE(json::Unmarshal(R"({"metadata": {"profile-title": "Home"}})", &m).ok());
  EXPECT_EQ(m.ProfileTitle(), "Home");
  ASSERT_TRUE(json::Unmarshal(R"({"metadata": {"profile-title": 3}})", &m).ok());
  EXPECT_EQ(m.ProfileTitle(), "");
}

TEST(Time, RoundTripsInItsOwnZone) {
  auto t = Time::Parse("1999-12-31T23:59:59-0330");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->String(), "1999-12-31T23:59:59-0330");
  EXPECT_EQ(t->Unix(), 946697399);
  EXPECT_EQ(Time().ToJson(), json::Json());
}

}  // namespace
}  // namespace korvane::http
