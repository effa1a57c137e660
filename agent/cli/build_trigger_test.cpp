// Copyright korvane authors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/app.h"
#include "agent/cli/cli_testing.h"
#include "agent/cli/commands.h"
#include "base/clock.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::Reply;

// build-trigger against scripted build statuses; each answer is final at
// once, so nothing waits.
class BuildTriggerTest : public CliServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CliServiceTest::SetUp());
    service_->SetDefault(
        "POST /api/v2/builds/env/E1/webhook",
        Reply{200,
              R"({"UUID": "b1", "_links": {"self": {"href": ")" + service_->URL() +
                  R"(/api/v2/builds/b1"}, "report": {"href": "https://report.example/b1"}}})"});
  }
};

TEST_F(BuildTriggerTest, ExitCodeFollowsTheBuild) {
  const std::string passed =
      R"({"status": {"name": "finished"}, "report": {"state": "successful"}})";
  struct Case {
    std::vector<std::string> extra;
    std::string status;  // the build's answer
    int code;
    std::string inOut, inErr;
  } cases[] = {
      {{}, passed, 0, "Build URL: https://report.example/b1\n", ""},
      {{},
       R"({"status": {"name": "finished"}, "report": {"state": "failed"}})",
       1,
       "The build is failing\n",
       ""},
      {{}, R"({"status": {"name": "errored"}})", 1, "The build is errored\n", ""},
      {{"--json"}, passed, 0, "", "The build is OK\n"},
      {{"--quiet"}, R"({"status": {"name": "cancelled"}})", 1, "", ""},
  };
  for (const auto& c : cases) {
    service_->SetDefault("GET /api/v2/builds/b1", Reply{200, c.status});
    std::vector<std::string> args{"--endpoint", service_->URL()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (const char* a : {"build-trigger", "https://app.example", "--env", "E1", "--token", "T",
                          "--title", "Nightly"}) {
      args.push_back(a);
    }
    RunResult r = korvane(args, home_);
    const std::string what = c.status + (c.extra.empty() ? "" : " " + c.extra[0]);
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << what << "\n" << r.err;
    if (c.extra == std::vector<std::string>{"--json"}) {
      EXPECT_EQ(r.out, c.status);
    }
    if (c.extra == std::vector<std::string>{"--quiet"}) {
      EXPECT_EQ(r.out, "");
    }
  }
  auto hooks = service_->Requests("POST /api/v2/builds/env/E1/webhook");
  ASSERT_FALSE(hooks.empty());
  EXPECT_EQ(hooks[0].BasicAuth().rfind(":T"), hooks[0].BasicAuth().size() - 2)
      << hooks[0].BasicAuth();
  EXPECT_NE(hooks[0].body.find("title=Nightly"), std::string::npos) << hooks[0].body;
  EXPECT_NE(hooks[0].body.find("endpoint=https%3A%2F%2Fapp.example"), std::string::npos)
      << hooks[0].body;

  RunResult r = korvane({"--endpoint", service_->URL(), "build-trigger"}, home_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: The build endpoint is required"), std::string::npos);
  r = korvane(
      {"--endpoint", service_->URL(), "build-trigger", "https://app.example", "--token", "T"},
      home_);
  EXPECT_EQ(r.code, 78);
  EXPECT_NE(r.err.find("You must provide an environment with the --env option."),
            std::string::npos);
}

// The status wait and the spinner, in this process, on a clock the test moves.
class BuildSpinnerTest : public SummaryTest {};

// On a terminal the spinner shows each status; elsewhere (a CI log, a file)
// no frame and no cursor code is written, only the lines.
TEST_F(BuildSpinnerTest, PollsUntilFinalWhileTheSpinnerShowsTheStatus) {
  Config& c = config();
  char tmpl[] = "/tmp/korvane-cli-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  service_->SetDefault(
      "POST /api/v2/builds/env/E1/webhook",
      Reply{200, R"({"UUID": "b1", "_links": {"self": {"href": ")" + service_->URL() +
                     R"(/api/v2/builds/b1"}, "report": {"href": "R"}}})"});
  const std::string route = "GET /api/v2/builds/b1";
  for (const bool onTerminal : {true, false}) {
    SCOPED_TRACE(onTerminal ? "terminal" : "not a terminal");
    FakeClock clock;
    c.clock = &clock;
    testing::Pty pty(0, 0, true);
    if (onTerminal) {
      auto term = std::make_shared<io::File>(pty.slave(), false);
      agentapp::SetStdoutWriter(term);
      c.Color.SetOutput(term);
    }
    service_->Push(route, Reply{200, R"({"status": {"name": "in_progress"}})"});
    service_->Push(route, Reply{200, R"({"status": {"name": "in_progress"}})"});
    service_->SetDefault(
        route, Reply{200, R"({"status": {"name": "finished"}, "report": {"state": "failed"}})"});
    const size_t before = service_->Requests(route).size();
    c.Args = {"build-trigger", "https://app.example"};
    c.BuildEnvToken = "T";
    c.TargetedEnv = "E1";

    std::atomic<bool> finished{false};
    int code = -1;
    std::thread command([&] {
      code = cmdBuildTrigger(c);
      finished = true;
      clock.Wake();
    });
    // Time moves only while every task of the command waits on the clock (the
    // status wait, and the spinner's), so every frame falls inside a wait
    // between two status answers.
    const size_t tasks = onTerminal ? 2 : 1;
    int steps = 0;
    while (clock.WaitForWaiters([&](size_t waiting) { return finished || waiting >= tasks; }) &&
           !finished) {
      clock.Advance(std::chrono::milliseconds(50));
      ++steps;
    }
    EXPECT_TRUE(finished) << "the command stopped waiting on the clock";
    command.join();
    EXPECT_EQ(steps, 16);  // two status waits of 400 ms
    EXPECT_EQ(code, 1);
    EXPECT_EQ(service_->Requests(route).size() - before, 3u);
    std::string out = out_->str();
    if (onTerminal) {
      pty.Drain(&out, std::chrono::seconds(10));
      EXPECT_EQ(out.rfind("Build URL: R\n\r\x1b[K\\", 0), 0u)
          << out;  // the first frame is the backslash
      EXPECT_NE(out.find(" Build is in_progress"), std::string::npos) << out;
      EXPECT_EQ(out.substr(out.size() - std::string("\r\x1b[KThe build is failing\n").size()),
                "\r\x1b[KThe build is failing\n")
          << out;
      agentapp::SetStdoutWriter(out_);
      c.Color.SetOutput(out_);
    } else {
      EXPECT_EQ(out, "Build URL: R\nThe build is failing\n");
    }
  }

  c.clock = Clock::Real();
  c.Args.clear();
  c.BuildEnvToken.clear();
  c.TargetedEnv.clear();
  ::setenv("HOME", savedHome.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace korvane::cli
