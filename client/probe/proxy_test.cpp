// Copyright korvane authors.
#include "client/probe/proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "client/probe/probe.h"
#include "log/handler.h"
#include "testing/testing.h"

namespace korvane::probe {
namespace {

// An agent that reads the request lines, answers with a scripted reply (and a
// header section when it continues), then keeps what the probe writes.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::string reply, bool closeEarly = false) : reply_(std::move(reply)) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    thread_ = std::thread([this, closeEarly] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        net::BufferedReader r(c->get());
        std::string line, request;
        while (r.ReadLine(&line).ok() && line != "\n") request += line;
        (void)(*c)->Write(reply_);
        std::string body;
        if (!closeEarly) (void)r.ReadToEnd(&body);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
          bodies_.push_back(body);
        }
        cv_.notify_all();
        (*c)->Close();
      }
    });
  }
  ~ScriptedAgent() {
    l_->Close();
    thread_.join();
  }
  std::string Addr() const { return l_->Addr(); }
  // Waits (a generous bound) until n dialogues were recorded.
  void waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::string reply_;
  std::unique_ptr<net::Listener> l_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_, bodies_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = log_.logger(); }
  void TearDown() override {
    if (proxy_) {
      (void)proxy_->Close();
      if (serving_.joinable()) serving_.join();
    }
  }
  void startProxy(const std::string& agentAddr, const std::string& query = "q=1&aggreg_samples=3") {
    sw_ = std::make_shared<SyncedWaiting>();
    proxy_ = NewProxy(Source("tcp://127.0.0.1:0"), agentAddr, query, logger_, sw_);
    ASSERT_TRUE(proxy_->Listen().ok());
    serving_ = std::thread([this] { proxy_->Start(); });
  }
  // A probe's whole dialogue through the proxy.
  Status sample(const std::string& body) {
    auto p = NewProbe("tcp", proxy_->Addr);
    return p->Send(body, "q=1");
  }

  // The relay's connection threads log while the test reads.
  testing::CapturedLog log_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<SyncedWaiting> sw_;
  std::unique_ptr<Proxy> proxy_;
  std::thread serving_;
};

TEST_F(ProxyTest, RelaysSamplesAndReleasesTheWaitAfterTheFirst) {
  ScriptedAgent agent("Korvane-Response: continue=true&progress=33&wait=0\n\n");
  startProxy(agent.Addr());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sample("profile " + std::to_string(i) + "\n").ok());
  sw_->Wait();
  EXPECT_TRUE(sw_->GetError().ok());
  // The agent sees each byte the probe sent.
  agent.waitFor(3);
  auto bodies = agent.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], "profile 2\n");
  EXPECT_EQ(agent.requests()[0], "Korvane-Query: q=1\n");
  EXPECT_NE(log_.text().find("[proxy] -> Korvane-Query: q=1"), std::string::npos);
  EXPECT_NE(log_.text().find("[proxy] <- Korvane-Response: continue=true"), std::string::npos);
}

TEST_F(ProxyTest, RefusalsAndEarlyClosesAreRecorded) {
  {
    ScriptedAgent agent("Korvane-Error: 205 Signature is invalid\n");
    startProxy(agent.Addr());
    EXPECT_EQ(sample("x").message(), "Agent returned error: 205 Signature is invalid\n\n");
    sw_->Wait();
    EXPECT_EQ(sw_->GetError().message(),
              "[proxy] Received an error response from the agent: Korvane-Error: 205 Signature is "
              "invalid\n");
    TearDown();
  }
  {
    // The refusal quotes the probe's signature, whatever its length: the
    // error recorded, and its log line, keep the reply's start.
    const std::string signature(700000, 's');
    ScriptedAgent agent("Korvane-Error: 205 Signature '" + signature + "' is invalid\n");
    startProxy(agent.Addr());
    EXPECT_FALSE(sample("x").ok());
    sw_->Wait();
    const std::string reply = "Korvane-Error: 205 Signature '" + signature + "' is invalid\n";
    const std::string told =
        "[proxy] Received an error response from the agent: " + reply.substr(0, 512) + "\u2026(" +
        std::to_string(reply.size()) + " bytes)";
    EXPECT_EQ(sw_->GetError().message(), told);
    ASSERT_TRUE(log_.WaitFor(told + "\n")) << log_.text().substr(0, 2000);
    for (const std::string& line : text::Split(log_.text(), "\n")) {
      // TRACE lines stay whole.
      if (text::HasPrefix(line, "ERROR")) {
        EXPECT_LE(line.size(), 1024u);
      }
    }
    TearDown();
  }
  {
    ScriptedAgent agent("Korvane-Response: continue=true&progress=0&wait=0\n\n",
                        /*closeEarly=*/true);
    startProxy(agent.Addr());
    auto p = NewProbe("tcp", proxy_->Addr);
    auto reply = p->SendSignature("q=1", "no_pruning, no_anon");
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(p->ReadHeaders().ok());
    sw_->Wait();
    EXPECT_EQ(sw_->GetError().message(), "The Agent closed the connection unexpectedly");
    (void)p->Close();
    EXPECT_EQ(agent.requests()[0], "Korvane-Query: q=1\nKorvane-Probe: no_pruning, no_anon\n");
    TearDown();
  }
  {
    // Nothing listens where the agent should be: the probe's connection is closed at once.
    auto gone = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(gone.ok());
    const std::string addr = (*gone)->Addr();
    (*gone)->Close();
    startProxy(addr);
    EXPECT_FALSE(sample("x").ok());
    sw_->Wait();  // never started: returns at once
    EXPECT_TRUE(sw_->GetError().ok());
  }
}

// Close cuts a relay under way (the run is being cancelled): that is no
// failure of a peer, and none is logged or recorded.
TEST_F(ProxyTest, CloseEndsARelayUnderWayQuietly) {
  ScriptedAgent agent("Korvane-Response: continue=true&progress=0&wait=0\n\n");
  startProxy(agent.Addr());
  auto p = NewProbe("tcp", proxy_->Addr);
  ASSERT_TRUE(p->SendSignature("q=1", "php").ok());
  ASSERT_TRUE(p->ReadHeaders().ok());  // both sides of the relay are open
  ASSERT_TRUE(proxy_->Close().ok());
  serving_.join();
  proxy_.reset();  // waits for the relay's end
  EXPECT_TRUE(sw_->GetError().ok()) << sw_->GetError().message();
  EXPECT_EQ(log_.text().find("ERROR"), std::string::npos) << log_.text();
  EXPECT_EQ(log_.text().find("use of closed network connection"), std::string::npos) << log_.text();
  (void)p->Close();
}

TEST_F(ProxyTest, StopSendsTheCancelQueryAndCloseEndsStart) {
  ScriptedAgent agent("Korvane-Response: continue=false\n\n");
  startProxy(agent.Addr(), "agentIds=a%3Db&aggreg_samples=3&x=1");
  ASSERT_TRUE(proxy_->Stop().ok());
  agent.waitFor(1);
  ASSERT_EQ(agent.requests().size(), 1u);
  EXPECT_EQ(agent.requests()[0], "Korvane-Query: agentIds=a=b&aggreg_samples=0&x=1\n");
  EXPECT_EQ(cancelQuery("a=1"), "a=1&aggreg_samples=0");
  EXPECT_EQ(cancelQuery("aggreg_samples=2&aggreg_samples=5"), "aggreg_samples=0");

  ASSERT_TRUE(proxy_->Close().ok());
  serving_.join();
  EXPECT_NE(log_.text().find("[proxy] Proxy listener has been closed."), std::string::npos);
  proxy_.reset();
}

}  // namespace
}  // namespace korvane::probe
