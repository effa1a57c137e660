// Copyright korvane authors.
#include "client/probe/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/net.h"

namespace korvane::probe {
namespace {

// An agent that reads the request lines, writes a scripted reply, keeps what
// the probe sends when asked to, and closes.
class OneShotAgent {
 public:
  OneShotAgent(std::string reply, bool takesProfile) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    thread_ = std::thread([this, reply = std::move(reply), takesProfile] {
      auto c = l_->Accept();
      if (!c.ok()) return;
      net::BufferedReader r(c->get());
      std::string line;
      while (r.ReadLine(&line).ok() && line != "\n") {
      }
      (void)(*c)->Write(reply);
      if (takesProfile) (void)r.ReadToEnd(&body_);
      (*c)->Close();
    });
  }
  ~OneShotAgent() {
    l_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return l_->Addr(); }
  // What the probe wrote after the request; read once the dialogue is over.
  std::string body() {
    if (thread_.joinable()) thread_.join();
    return body_;
  }

 private:
  std::unique_ptr<net::Listener> l_;
  std::thread thread_;
  std::string body_;
};

TEST(Probe, AnAgentThatClosesEarlyIsAFailure) {
  const std::string closedEarly =
      "The agent closed the connection before the end of its header section";
  struct Case {
    std::string name;
    std::string reply;
    bool takesProfile;
    std::string err;  // empty: sent
  } cases[] = {
      {"takes it", "Korvane-Response: continue=false\nX-A: b\n\n", true, ""},
      {"closes after the reply line", "Korvane-Response: continue=false\n", false, closedEarly},
      {"closes inside the header section", "Korvane-Response: continue=false\nX-A: b\n", false,
       closedEarly},
      {"closes at once", "", false, "EOF"},
      {"refuses", "Korvane-Error: 205 Signature is invalid\n", false,
       "Agent returned error: 205 Signature is invalid\n"},
  };
  for (const auto& c : cases) {
    OneShotAgent agent(c.reply, c.takesProfile);
    Status st = NewProbe("tcp", agent.Addr())->Send("file-format: KorvaneProbe\n\n", "q=1");
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(agent.body(), "file-format: KorvaneProbe\n\n") << c.name;
    } else {
      EXPECT_NE(st.message().find(c.err), std::string::npos) << c.name << ": " << st.message();
    }
  }

  // The same agent met step by step, as upload does.
  OneShotAgent agent("Korvane-Response: continue=false\n", false);
  auto p = NewProbe("tcp", agent.Addr());
  auto reply = p->SendSignature("q=1", "");
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(p->ReadHeaders().message(), closedEarly);
  (void)p->Close();
}

}  // namespace
}  // namespace korvane::probe
