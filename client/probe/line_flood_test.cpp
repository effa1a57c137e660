// Copyright korvane authors.

// Local peers that provoke the agent's ERROR lines as fast as they like (the
// socket is open to every local process): a real agent on a unix socket with
// its real trace intake, its line limiter on the fake clock of its timers,
// which the tests move. Each kind of line is written at once, then the others
// of its second in one line once the second is over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "client/probe/agent.h"
#include "testing/php_side.h"
#include "testing/testing.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LineFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    AgentOptions opts;
    opts.timers = &timers_;  // the agent's own line limiter runs on them
    opts.loops = 2;
    agent_ = NewAgent({"agent-1"}, spec, {}, nullptr, log_.logger(), opts);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(Source("unix://" + path_)).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
  }
  void TearDown() override { stop(); }

  void stop() {
    if (!agent_) return;
    (void)agent_->Close();
    accept_.join();
    agent_.reset();
  }

  // A connection that sends bytes, ends its side and reads until the agent
  // closes it: what the agent answered. The agent is done with it then.
  std::string dialogue(std::string_view bytes) {
    testing::PhpSide p(path_, 60s);
    EXPECT_TRUE(p.dialed().ok()) << p.dialed().message();
    if (!bytes.empty()) {
      EXPECT_TRUE(p.Write(bytes).ok());
    }
    return p.Finish();
  }
  size_t lines(std::string_view what) const { return testing::Occurrences(log_.text(), what); }
  size_t told(std::string_view what) const { return testing::Told(log_.text(), what); }

  testing::TempDir dir_{"kvnflood"};
  const std::string path_ = dir_.Join("agent.sock");
  FakeClock clock_;
  TimerService timers_{&clock_};
  // The daemon's log-level 3.
  testing::CapturedLog log_{"%level_name%: %message%\n", log::Severity::kInfo};
  std::shared_ptr<Agent> agent_;
  std::thread accept_;
};

TEST_F(LineFloodTest, ConnectionsWithoutARequestGiveOneLineASecond) {
  struct Case {
    std::string name, sent, line;
  } cases[] = {
      {"a line that is no request", "hello\n\n",
       "ERROR: Error while reading headers: unknown protocol"},
      {"closed at once", "", "ERROR: Error while reading payload: EOF"},
  };
  constexpr int kPeers = 50;
  for (const Case& c : cases) {
    for (int i = 0; i < kPeers; ++i) (void)dialogue(c.sent);
    EXPECT_EQ(lines(c.line), 1u) << c.name << "\n" << log_.text();
    clock_.Advance(999ms);
    EXPECT_EQ(lines(c.line), 1u) << c.name << ": the second is not over";
    clock_.Advance(1ms);
    EXPECT_THAT(log_.text(), HasSubstr(c.line + " (and 48 more in the last second)\n")) << c.name;
    EXPECT_EQ(lines(c.line), 2u) << c.name;
    // After a quiet second the next line goes at once, as it always read.
    clock_.Advance(1s);
    (void)dialogue(c.sent);
    EXPECT_EQ(lines(c.line), 3u) << c.name;
    EXPECT_THAT(log_.text(), ::testing::EndsWith(c.line + "\n")) << c.name;
    EXPECT_EQ(told(c.line), size_t{kPeers} + 1) << c.name;
  }
  // The peer's answer is as before.
  EXPECT_EQ(dialogue("hello\n\n"),
            "Korvane-Error: 203 Error while reading headers: unknown protocol\n\n");
}

TEST_F(LineFloodTest, TracesUnderBannedCredentialsGiveOneLineASecondForAllStrings) {
  apm::APM& apm = *agent_->APM;
  const WallTime until = clock_.WallNow() + 1h;
  const auto trace = [&](const std::string& credentials) {
    EXPECT_THAT(dialogue(testing::TraceMessage(credentials)),
                StartsWith("status: error=bucket+is+banned+until"))
        << credentials;
  };
  const std::string refused = "ERROR: Cannot add APM trace to bucket '";
  // One string the service refused, and strings made up and refused one by one.
  apm.banCredentials("bad:tok", until);
  for (int i = 0; i < 30; ++i) trace("bad:tok");
  for (int i = 0; i < 30; ++i) {
    const std::string made = fmt::format("made{}:tok", i);
    apm.banCredentials(made, until);
    trace(made);
  }
  EXPECT_EQ(lines(refused), 1u) << log_.text();
  EXPECT_EQ(lines("WARNING: Ban APM bucket '"), 1u);
  clock_.Advance(1s);
  const std::string text = log_.text();
  EXPECT_EQ(lines(refused), 2u) << text;
  const size_t last = text.find(refused + "made29:tok': bucket is banned until ");
  ASSERT_NE(last, std::string::npos) << text;
  EXPECT_THAT(text.substr(last, text.find('\n', last) - last),
              HasSubstr("targeted environment (and 58 more in the last second)"));
  EXPECT_EQ(told(refused), 60u);
  EXPECT_EQ(told("WARNING: Ban APM bucket '"), 31u);

  // What the second holds when the agent ends is told then.
  trace("bad:tok");
  trace("bad:tok");
  EXPECT_EQ(lines(refused), 2u);
  stop();
  EXPECT_EQ(lines(refused), 3u) << log_.text();
  EXPECT_EQ(told(refused), 62u);
}

}  // namespace
}  // namespace korvane::probe
