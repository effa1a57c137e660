// Copyright korvane authors.
#include "client/statsd/statsd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace korvane::statsd {
namespace {

using std::chrono::seconds;

// A real UDP server on loopback that the tests read datagrams from.
class UdpServer {
 public:
  UdpServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpServer() { close(fd_); }
  std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The next datagram, or "" when none comes within a generous bound.
  std::string Next(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  // True when nothing is waiting (everything sent before was read).
  bool Empty() { return Next(0).empty(); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  UdpServer server;
  FakeClock clock;
  TimerService timers(&clock);
  auto made = New(server.url(), "korvane", quietLogger(), {.timers = &timers});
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
  UdpServer server;
  FakeClock clock;
  TimerService timers(&clock);
  std::vector<double> draws = {0.1, 0.7, 0.49, 0.5};
  size_t next = 0;
  auto made = New(server.url(), "korvane", quietLogger(),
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
  UdpServer server;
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

}  // namespace
}  // namespace korvane::statsd
