// Copyright korvane authors.
#include "client/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace korvane::ratelimiter {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  int64_t now() const {
    return std::chrono::duration_cast<seconds>(clock_.WallNow().time_since_epoch()).count();
  }
  void answer(const std::map<std::string, std::string>& headers) {
    rl_->UpdateFromResponse([&](std::string_view name) -> const std::string* {
      auto it = headers.find(std::string(name));
      return it == headers.end() ? nullptr : &it->second;
    });
  }

  FakeClock clock_;
  TimerService timers_{&clock_};
  std::shared_ptr<RateLimiter> rl_ = NewRateLimiter(&clock_, &timers_);
};

TEST_F(RateLimiterTest, AllowFollowsTheAnnouncedWindowAndItsExpiry) {
  EXPECT_TRUE(rl_->Allow());
  const std::string reset = std::to_string(now() + 60);
  answer({{"X-Rate-Limit-Limit", "100"},
          {"X-Rate-Limit-Remaining", "0"},
          {"X-Rate-Limit-Reset", reset}});
  EXPECT_FALSE(rl_->Allow());
  clock_.Advance(seconds(60));
  EXPECT_FALSE(rl_->Allow());  // reset == now is not yet past
  clock_.Advance(seconds(1));
  EXPECT_TRUE(rl_->Allow());     // no answer in between
  EXPECT_EQ(rl_->Limit(), 100);  // the figures stay recorded; only the decision changes
}

TEST_F(RateLimiterTest, AnswersThatDoNotRefuse) {
  const std::string ahead = std::to_string(now() + 60), past = std::to_string(now() - 1);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    bool allow;
    int64_t limit, remaining, reset, concurrent;
  } cases[] = {
      {"no limit header",
       {{"X-Rate-Limit-Remaining", "0"}, {"X-Rate-Limit-Reset", ahead}},
       true,
       -1,
       0,
       now() + 60,
       8},
      {"reset already past",
       {{"X-Rate-Limit-Limit", "5"}, {"X-Rate-Limit-Remaining", "0"}, {"X-Rate-Limit-Reset", past}},
       true,
       -1,
       -1,
       -1,
       8},
      {"no headers at all", {}, true, -1, -1, -1, 8},
      {"values with blanks or decimals count as absent",
       {{"X-Rate-Limit-Limit", " 5"},
        {"X-Rate-Limit-Remaining", "0.0"},
        {"X-Rate-Limit-Reset", ahead}},
       true,
       -1,
       -1,
       now() + 60,
       8},
      {"negative concurrency with a reset ahead refuses",
       {{"X-Rate-Limit-Concurrent", "-1"}, {"X-Rate-Limit-Reset", ahead}},
       false,
       -1,
       -1,
       now() + 60,
       -1},
      {"negative concurrency without reset is reset to 8",
       {{"X-Rate-Limit-Concurrent", "-1"}},
       true,
       -1,
       -1,
       -1,
       8},
      {"limits beyond 32 bits",
       {{"X-Rate-Limit-Limit", "3000000000"},
        {"X-Rate-Limit-Remaining", "+7"},
        {"X-Rate-Limit-Reset", ahead}},
       true,
       3000000000,
       7,
       now() + 60,
       8},
  };
  for (const auto& c : cases) {
    answer({{"X-Rate-Limit-Limit", "1"},
            {"X-Rate-Limit-Remaining", "0"},
            {"X-Rate-Limit-Reset", ahead}});
    answer(c.headers);
    EXPECT_EQ(rl_->Allow(), c.allow) << c.name;
    EXPECT_EQ(rl_->Limit(), c.limit) << c.name;
    EXPECT_EQ(rl_->Remaining(), c.remaining) << c.name;
    EXPECT_EQ(rl_->Reset(), c.reset) << c.name;
    EXPECT_EQ(rl_->Concurrent(), c.concurrent) << c.name;
  }
}

TEST_F(RateLimiterTest, ExtremeResetValuesDoNotOverflow) {
  rl_->Update(10, 0, 8, INT64_MIN);
  EXPECT_TRUE(rl_->Allow());
  rl_->Update(10, 0, 8, INT64_MAX);
  EXPECT_FALSE(rl_->Allow());
}

TEST_F(RateLimiterTest, RateIsAveragedOverTwentyTicks) {
  for (int i = 0; i < 5; ++i) clock_.Advance(milliseconds(50));
  EXPECT_EQ(rl_->Rate(), 0);
  for (int i = 0; i < 20; ++i) rl_->Increment();
  clock_.Advance(milliseconds(50));
  EXPECT_DOUBLE_EQ(rl_->Rate(), 20);
  for (int i = 0; i < 19; ++i) {
    clock_.Advance(milliseconds(50));
    EXPECT_DOUBLE_EQ(rl_->Rate(), 20) << "tick " << i;
  }
  clock_.Advance(milliseconds(50));
  EXPECT_EQ(rl_->Rate(), 0);
}

TEST_F(RateLimiterTest, EndWithoutStartIsRefused) {
  EXPECT_EQ(rl_->End().message(), "The number of actions cannot be inferior than 0");
  EXPECT_EQ(rl_->Actions(), 0);
  rl_->Start();
  EXPECT_TRUE(rl_->End().ok());
  EXPECT_EQ(rl_->Actions(), 0);
}

TEST_F(RateLimiterTest, CloseStopsTheTick) {
  EXPECT_EQ(timers_.pending(), 1u);
  rl_->Close();
  EXPECT_EQ(timers_.pending(), 0u);
  rl_->Increment();
  clock_.Advance(seconds(1));
  EXPECT_EQ(rl_->Rate(), 0);
  rl_->Close();  // idempotent
}

// Request threads count, start and end actions while the tick runs on another
// thread: no update is lost.
TEST_F(RateLimiterTest, RequestThreadsAndTheTickShareTheFigures) {
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        rl_->Start();
        rl_->Increment();
        (void)rl_->Allow();
        EXPECT_TRUE(rl_->End().ok());
      }
    });
  }
  for (int i = 0; i < 200; ++i) clock_.Advance(milliseconds(50));
  for (auto& t : requests) t.join();
  EXPECT_EQ(rl_->Actions(), 0);
}

TEST(SimpleMovingAverageTest, UnwrittenSlotsCountAsZero) {
  SimpleMovingAverage sma;
  sma.Add(40);
  EXPECT_DOUBLE_EQ(sma.Value(), 2);
  for (int i = 0; i < 20; ++i) sma.Add(1);
  EXPECT_DOUBLE_EQ(sma.Value(), 1);
}

}  // namespace
}  // namespace korvane::ratelimiter
