// Copyright korvane authors.
#include <gtest/gtest.h>

#include <string>

#include "agent/cli/cli_testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::Reply;

TEST_F(SummaryTest, InProgressThenFinishedPrintsTheGraphOnceAndTheCosts) {
  const std::string route = "GET /api/v1/profiles/req-1";
  service_->Push(
      route,
      Reply{200, R"({"status": {"name": "in_progress"}, "_links": {"graph_url": {"href": "G"}}})"});
  service_->Push(
      route,
      Reply{200, R"({"status": {"name": "in_progress"}, "_links": {"graph_url": {"href": "G"}}})"});
  service_->Push(route, Reply{200, R"({"status": {"name": "finished"},
      "_links": {"graph_url": {"href": "G"}, "timeline_url": {"href": "T"}},
      "envelope": {"wt": 1500, "cpu": 1000, "pmu": 2048},
      "delta": {"wt": 500, "cpu": 0, "pmu": 0},
      "report": {"state": "failed", "tests": [{"state": "failed"}, {"state": "successful"}]},
      "recommendations": {"state": "failed", "tests": [{"state": "failed"}]},
      "arguments": [], "layers": {}})"});
  EXPECT_TRUE(config().PrintProfileSummary());
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(500 + 1000));
  EXPECT_EQ(out_->str(),
            "Graph                 G\n"
            "Timeline              T\n"
            "1 failing, 1 successful testsG?settings%5BtabPane%5D=assertions\n"
            "1 recommendation      G?settings%5BtabPane%5D=recommendations\n"
            "\n"
            "Wall Time     1.5ms  +500µs  +50.0%\n"
            "CPU Time        1ms    +0µs    none\n"
            "Memory          2KB            none\n"
            "Network         n/a     n/a     n/a\n"
            "SQL             n/a     n/a\n");
}

TEST_F(SummaryTest, NeverUploadedRejectedAndQuiet) {
  const std::string route = "GET /api/v1/profiles/req-1";
  service_->SetDefault(route, Reply{200, "[]"});
  EXPECT_FALSE(config().PrintProfileSummary());
  EXPECT_EQ(service_->Requests(route).size(), 9u);
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(500 * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8)));
  EXPECT_NE(logText_.find("doesn't seem to have been uploaded"), std::string::npos);
  EXPECT_NE(logText_.find("perhaps the agent is not running"), std::string::npos);

  service_->SetDefault(
      route, Reply{200, R"({"status": {"name": "rejected", "failure_reason": "too big"}})"});
  EXPECT_FALSE(config().PrintProfileSummary());
  EXPECT_EQ(err_->str(), "Processing your profile has failed for the following reason: too big\n");
  EXPECT_NE(out_->str().find("Graph                 n/a\n"), std::string::npos);

  out_->clear();
  config().Quiet = true;
  service_->SetDefault(route, Reply{200, R"({"status": {"name": "finished"}})"});
  EXPECT_TRUE(config().PrintProfileSummary());
  EXPECT_EQ(out_->str(), "");
}

TEST_F(SummaryTest, JsonModeWritesTheLastBodyToTheRealStandardOutput) {
  config().Json = true;
  const std::string body = R"({"status": {"name": "failure"}})";
  service_->SetDefault("GET /api/v1/profiles/req-1", Reply{200, body});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(config().PrintProfileSummary());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), body);
}

}  // namespace
}  // namespace korvane::cli
