// Copyright korvane authors.
//
// Key pages and sub-profiles end to end, with the real agent core: long-lived
// built-in web servers (one worker each, so a worker keeps what its agent told
// it) trace a page, learn the key pages from the agent's reply, and profile the
// next matching request with a query the agent hands out, which then locks the
// page for ten minutes (on the agent's fake clock). A profiled command-line
// script calls a profiled web server through curl: both profiles reach the
// stand-in service, the second as a sub-profile of the first.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/http/agent_service.h"
#include "client/http/client.h"
#include "client/http/signature.h"
#include "client/probe/agent.h"
#include "client/probe/source.h"
#include "src/probe/e2e_php.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"
#include "tools/standin/standin.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCredentials[] = "env-1:tok-1";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class KeyPagesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
    char tmpl[] = "/tmp/kvnkpXXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/page.php")
        << "<html><head><title>t</title></head><body><?php echo 'ok'; ?></body></html>";
    auto service = standin::StandIn::Start({});
    ASSERT_TRUE(service.ok()) << service.status().message();
    service_ = std::move(*service);
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    clientapp::PublicKeys keys;
    keys.Keys = {http::PublicKey{key_.PublicText(), "", "20991231"}};
    keys.FetchedAt = std::chrono::system_clock::now();
    keys.MaxAge = 1h;
    probe::AgentOptions options;
    options.timers = &timers_;
    agent_ = probe::NewAgent({"agent-1"}, spec, keys, nullptr, log_.logger(), options);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(probe::Source("unix://" + dir_ + "/agent.sock")).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
    api_ = http::NewAgentService(service_->URL(), "agent-1", "token",
                                 http::NewClient("agent-1", "token", 5s, log_.logger()));
  }
  void TearDown() override {
    servers_.clear();
    api_.reset();
    if (agent_) {
      (void)agent_->Close();
      accept_.join();
      agent_->DrainProfiles([](std::unique_ptr<http::ProfileRequest>) {});
    }
    if (service_) service_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string SignedPart(const std::string& slot) {
    return "agentIds=agent-1&expires=" + std::to_string(time(nullptr) + 7200) +
           "&profileSlot=" + slot + "&userId=u1";
  }
  std::string Query(const std::string& slot) {
    std::string part = SignedPart(slot);
    return part + "&signature=" + key_.Sign(part);
  }
  http::Signature Stocked(const std::string& slot) {
    http::Signature s;
    s.QueryString = SignedPart(slot);
    s.SignatureText = key_.Sign(s.QueryString);
    s.Expires = std::to_string(time(nullptr) + 7200);
    EXPECT_TRUE(s.Options.UnmarshalJSON("{}").ok());
    return s;
  }

  std::vector<std::string> Php(const std::string& log) {
    return {"php", "-n",
            "-d",  std::string("extension=") + KVN_SO_PATH,
            "-d",  "extension=curl",
            "-d",  "korvane.agent_socket=unix://" + dir_ + "/agent.sock",
            "-d",  "korvane.log_level=4",
            "-d",  "korvane.log_file=" + dir_ + "/" + log};
  }

  // A built-in web server with tracing on; answers its port.
  int StartServer(const std::string& log) {
    std::vector<std::string> args = Php(log);
    args.insert(args.end(), {"-d", "korvane.apm_enabled=1", "-d", "korvane.server_id=env-1", "-d",
                             "korvane.server_token=tok-1", "-d", "korvane.apm_browser_key=bk-1"});
    servers_.push_back(std::make_unique<e2e::PhpServer>(args, dir_ + "/www"));
    return servers_.back()->port();
  }

  httplib::Result Get(int port, const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30s);
    return client.Get(path, headers);
  }

  // The next profile the agent finished, uploaded to the stand-in; its slot and
  // sub-profile.
  std::pair<std::string, std::string> Upload() {
    auto profile = agent_->Profiles.ReceiveFor(20s);
    if (!profile.has_value()) return {"none", ""};
    std::pair<std::string, std::string> out{(*profile)->slot, (*profile)->subProfile};
    EXPECT_TRUE(api_->PostProfile(profile->get()).ok());
    return out;
  }

  testing::CapturedLog log_;
  FakeClock clock_{std::chrono::system_clock::now()};
  TimerService timers_{&clock_};
  signer::KeyPair key_;
  std::string dir_;
  std::unique_ptr<standin::StandIn> service_;
  std::shared_ptr<probe::Agent> agent_;
  std::shared_ptr<http::AgentService> api_;
  std::thread accept_;
  std::vector<std::unique_ptr<e2e::PhpServer>> servers_;
};

TEST_F(KeyPagesEndToEnd, MatchingPageIsProfiledOnceThenLockedForTenMinutes) {
  apm::EnvConfig config;
  ASSERT_TRUE(config.KeyPages
                  .UnmarshalJSON(R"([{"id":"kp-1","http_method":"GET","matcher_type":"uri",)"
                                 R"("matcher_pattern":"=/page.php","profile":true}])")
                  .ok());
  // The bucket the extension's configuration request makes, then what the
  // service answered for it.
  apm::ProbeConfig asked;
  ASSERT_TRUE(
      agent_->APM
          ->AddTrace({"korvane-auth: " + std::string(kCredentials), "capabilities: noop"}, &asked)
          .ok());
  agent_->APM->updateEnvConfig(kCredentials, config, "v1");
  agent_->APM->UpdateProfileQueries(kCredentials, {Stocked("slot-a"), Stocked("slot-c")});

  // Workers A and B: the first request is traced (and gets the browser probe);
  // its reply carries the key page.
  int a = StartServer("a.log");
  int b = StartServer("b.log");
  auto first = Get(a, "/page.php");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("</title><script>window.KVNCFG"), std::string::npos) << first->body;
  ASSERT_TRUE(Get(b, "/page.php"));
  // A's second request is profiled with the agent's query, which locks the page.
  auto second = Get(a, "/page.php");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body.find("<script>"), std::string::npos) << second->body;
  EXPECT_EQ(Upload(), (std::pair<std::string, std::string>{"slot-a", ""}))
      << ReadFile(dir_ + "/a.log");
  // B asks within the ten minutes: refused, its request is traced normally, and
  // B does not ask again for that page.
  auto refused = Get(b, "/page.php");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("<script>"), std::string::npos) << refused->body;
  ASSERT_TRUE(Get(b, "/page.php"));
  std::string b_log = ReadFile(dir_ + "/b.log");
  const size_t no_query = b_log.find("APM: The agent did not return a signature");
  EXPECT_NE(no_query, std::string::npos) << b_log;
  EXPECT_EQ(b_log.find("APM: The agent did not return a signature", no_query + 1),
            std::string::npos)
      << b_log;
  EXPECT_EQ(b_log.find("Triggering a profile"), std::string::npos) << b_log;
  // A new worker meanwhile learns the page as not asking for a profile.
  int late = StartServer("late.log");
  ASSERT_TRUE(Get(late, "/page.php"));
  EXPECT_NE(ReadFile(dir_ + "/late.log").find("matcher-pattern: =/page.php and profile: false"),
            std::string::npos);

  // Ten minutes later worker C gets the next query.
  clock_.Advance(10min);
  int c = StartServer("c.log");
  ASSERT_TRUE(Get(c, "/page.php"));
  ASSERT_TRUE(Get(c, "/page.php"));
  EXPECT_EQ(Upload(), (std::pair<std::string, std::string>{"slot-c", ""}))
      << ReadFile(dir_ + "/c.log");
  EXPECT_EQ(service_->Requests("POST /agent-api/v1/profile-slots/slot-a").size(), 1u);
  EXPECT_EQ(service_->Requests("POST /agent-api/v1/profile-slots/slot-c").size(), 1u);
}

TEST_F(KeyPagesEndToEnd, SubProfileOfACurlCallReachesTheService) {
  std::ofstream(dir_ + "/www/callee.php") << "<?php echo 'callee';";
  int port = StartServer("callee.log");
  std::ofstream(dir_ + "/caller.php")
      << "<?php $h = curl_init('http://127.0.0.1:" << port
      << "/callee.php'); curl_setopt($h, CURLOPT_RETURNTRANSFER, true); "
         "echo curl_exec($h);";
  std::vector<std::string> args = Php("caller.log");
  args.push_back(dir_ + "/caller.php");
  e2e::ProcessRun caller = e2e::RunCommand(args, {"KORVANE_QUERY=" + Query("slot-parent")});
  ASSERT_EQ(caller.status, 0) << caller.out;
  // The agent finishes the two profiles in either order.
  auto one = Upload();
  auto two = Upload();
  auto& parent = one.second.empty() ? one : two;
  auto& callee = one.second.empty() ? two : one;
  EXPECT_EQ(parent, (std::pair<std::string, std::string>{"slot-parent", ""}));
  EXPECT_EQ(callee.first, "slot-parent");
  EXPECT_EQ(callee.second.size(), 10u) << callee.second;  // ":" and the new id
  EXPECT_EQ(callee.second[0], ':');
  EXPECT_EQ(service_->Requests("POST /agent-api/v1/profile-slots/slot-parent").size(), 2u);
}

}  // namespace
}  // namespace korvane
