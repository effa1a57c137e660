// Copyright korvane authors.
#include "client/statsd/statsd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "testing/loopback.h"

namespace korvane::statsd {
namespace {

using std::chrono::seconds;
using testing::UdpSink;

std::shared_ptr<log::Logger> quietLogger() { return std::make_shared<log::Logger>("statsd-test"); }

TEST(StatsdTest, AddressErrors) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"tcp://host:8125", "Only UDP statsd communication is supported"},
      {"host:8125", "Only UDP statsd communication is supported"},
      {"udp://host", "Must provide both host and port (host:port)"},
      {"udp://:8125", ""},
      {"UDP://127.0.0.1:8125", ""},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TimerService timers(&clock);
    auto client = New(c.url, "korvane", quietLogger(), {.timers = &timers});
    if (c.error.empty()) {
      EXPECT_TRUE(client.ok()) << c.url << ": " << client.status().message();
    } else {
      ASSERT_FALSE(client.ok()) << c.url;
      EXPECT_EQ(client.status().message(), c.error);
    }
  }
}

TEST(StatsdTest, DatagramsOfEveryOperation) {
  UdpSink server;
  FakeClock clock;
  TimerService timers(&clock);
  auto made = New(server.URL(), "korvane", quietLogger(), {.timers = &timers});
  ASSERT_TRUE(made.ok());
  auto& c = **made;
  ASSERT_TRUE(c.Connected());

  struct Case {
    std::function<Status()> op;
    std::string want;
  } cases[] = {
      {[&] { return c.Inc(kAPMTraceSend, 1, 1.0f); }, "korvane.apm.trace-send:1|c"},
      {[&] { return c.Dec("x", 3, 1.0f); }, "korvane.x:-3|c"},
      {[&] { return c.Gauge("g", 42, 1.0f); }, "korvane.g:42|g"},
      {[&] { return c.GaugeDelta("g", 5, 1.0f); }, "korvane.g:+5|g"},
      {[&] { return c.GaugeDelta("g", -5, 1.0f); }, "korvane.g:-5|g"},
      {[&] { return c.Timing("t", 250, 1.0f); }, "korvane.t:250|ms"},
      {[&] { return c.TimingDuration("t", std::chrono::microseconds(1500), 1.0f); },
       "korvane.t:1.5|ms"},
      {[&] { return c.Set("s", "abc", 1.0f); }, "korvane.s:abc|s"},
      {[&] { return c.SetInt("s", 7, 2.0f); }, "korvane.s:7|s"},
      {[&] { return c.Raw("r", "anything", 1.0f); }, "korvane.r:anything"},
  };
  for (auto& tc : cases) {
    ASSERT_TRUE(tc.op().ok());
    EXPECT_EQ(server.Next(), tc.want);
  }
  c.SetPrefix("");
  ASSERT_TRUE(c.Inc(kAPMTrace, 1, 1.0f).ok());
  EXPECT_EQ(server.Next(), "apm.trace:1|c");
}

TEST(StatsdTest, SampledMetricsCarryTheRateAndFollowTheDraw) {
  UdpSink server;
  FakeClock clock;
  TimerService timers(&clock);
  std::vector<double> draws = {0.1, 0.7, 0.49, 0.5};
  size_t next = 0;
  auto made = New(server.URL(), "korvane", quietLogger(),
                  {.timers = &timers, .sampler = [&] { return draws[next++ % draws.size()]; }});
  ASSERT_TRUE(made.ok());
  auto& c = **made;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Inc("s", 1, 0.5f).ok());
  EXPECT_EQ(server.Next(), "korvane.s:1|c|@0.500000");  // draw 0.1
  EXPECT_EQ(server.Next(), "korvane.s:1|c|@0.500000");  // draw 0.49
  EXPECT_TRUE(server.Empty());                          // 0.7 and 0.5 were not below the rate
  // Rate 0 never sends.
  ASSERT_TRUE(c.SetInt(kDroppedTraces, 6, 0).ok());
  EXPECT_TRUE(server.Empty());
}

TEST(StatsdTest, UnresolvableAtStartRetriesWithBackOffThenSends) {
  UdpSink server;
  FakeClock clock;
  TimerService timers(&clock);
  std::atomic<bool> resolvable{false};
  std::atomic<int> attempts{0};
  Resolver resolver = [&](const std::string& host, const std::string& port) -> Result<Endpoint> {
    ++attempts;
    if (!resolvable) return Error("lookup " + host + ": no such host");
    return ResolveUDP("127.0.0.1", port);
  };
  auto made = New("udp://statsd.invalid:" + std::to_string(server.port()), "korvane", quietLogger(),
                  {.timers = &timers, .resolver = resolver});
  ASSERT_TRUE(made.ok());
  auto& c = **made;
  EXPECT_FALSE(c.Connected());
  EXPECT_TRUE(c.Inc("x", 1, 1.0f).ok());  // no connection: no error, nothing sent
  EXPECT_EQ(attempts, 1);

  // Waits of 5, 10, 20, 40, 80, 160, 320, then 600 seconds.
  const int waits[] = {5, 10, 20, 40, 80, 160, 320, 600, 600};
  for (int w : waits) {
    clock.Advance(seconds(w - 1));
    const int before = attempts;
    clock.Advance(seconds(1));
    EXPECT_EQ(attempts, before + 1) << "wait " << w;
  }
  resolvable = true;
  clock.Advance(seconds(600));
  EXPECT_TRUE(c.Connected());
  ASSERT_TRUE(c.Inc("x", 1, 1.0f).ok());
  EXPECT_EQ(server.Next(), "korvane.x:1|c");
  EXPECT_TRUE(server.Empty());  // the unconnected Inc sent nothing
  // A connected client with a host name re-resolves every hour; no more retries.
  const int before = attempts;
  clock.Advance(std::chrono::minutes(59));
  EXPECT_EQ(attempts, before);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(attempts, before + 1);
  EXPECT_TRUE(c.Close().ok());
  EXPECT_TRUE(c.Inc("x", 1, 1.0f).ok());
  EXPECT_TRUE(server.Empty());
}

// The resolver would take a port modulo 65536: 8125 + 65536 must not reach 8125.
TEST(StatsdTest, PortsPast65535AreRefused) {
  auto wrapped = ResolveUDP("127.0.0.1", "73661");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.status().message(), "lookup 127.0.0.1: invalid port 73661");
  EXPECT_TRUE(ResolveUDP("127.0.0.1", "65535").ok());
}

}  // namespace
}  // namespace korvane::statsd
