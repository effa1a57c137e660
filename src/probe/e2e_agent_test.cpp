// Copyright korvane authors.
//
// The main road with the real agent core and the stand-in service: a query
// signed with a key the agent trusts, php runs with the built extension (command
// line with KORVANE_QUERY, the built-in web server and php-cgi with the query
// header), the agent's finished profile uploaded to the stand-in, and the
// uploaded profile text read back through the profile reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"
#include "client/http/agent_service.h"
#include "client/http/client.h"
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

class EndToEndAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
    dir_ = e2e::MakeSite("kvne2ea");
    auto service = standin::StandIn::Start({});
    ASSERT_TRUE(service.ok()) << service.status().message();
    service_ = std::move(*service);
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    clientapp::PublicKeys keys;
    keys.Keys = {http::PublicKey{key_.PublicText(), "", "20991231"}};
    keys.FetchedAt = std::chrono::system_clock::now();
    keys.MaxAge = 1h;
    agent_ =
        probe::NewAgent({"agent-1"}, spec, keys, nullptr, log_.logger(), probe::AgentOptions{});
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(probe::Source("unix://" + dir_ + "/agent.sock")).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
    api_ = http::NewAgentService(service_->URL(), "agent-1", "token",
                                 http::NewClient("agent-1", "token", 5s, log_.logger()));
  }
  void TearDown() override {
    api_.reset();  // its kept-alive connection would hold the stand-in's stop
    if (agent_) {
      (void)agent_->Close();
      accept_.join();
      agent_->DrainProfiles([](std::unique_ptr<http::ProfileRequest>) {});
    }
    if (service_) service_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Query(const std::string& slot, bool good = true) {
    std::string signed_part = "agentIds=agent-1&expires=" + std::to_string(time(nullptr) + 3600) +
                              "&profileSlot=" + slot + "&userId=u1";
    return signed_part + "&signature=" + (good ? key_ : other_).Sign(signed_part);
  }
  std::vector<std::string> Php(const std::string& binary) {
    return {binary, "-n",
            "-d",   std::string("extension=") + KVN_SO_PATH,
            "-d",   "korvane.agent_socket=unix://" + dir_ + "/agent.sock"};
  }

  // What the agent finished is uploaded as the daemon does; the stand-in must
  // hold one upload for the slot whose profile reads back with the known calls.
  void ExpectUpload(const std::string& slot) {
    auto profile = agent_->Profiles.ReceiveFor(20s);
    ASSERT_TRUE(profile.has_value()) << log_.text();
    ASSERT_TRUE(api_->PostProfile(profile->get()).ok());
    auto uploads = service_->Requests("POST /agent-api/v1/profile-slots/" + slot);
    ASSERT_EQ(uploads.size(), 1u);
    const auto* payload = uploads[0].FindPart("payload");
    ASSERT_NE(payload, nullptr);
    auto text = standin::Gunzip(payload->content);
    ASSERT_TRUE(text.ok());
    auto read = graph::NewProfile(nullptr, "Linux");
    e2e::ExpectKnownCalls(*text, read.get());
    // The metric lines travel with the profile through the agent.
    auto header = [&read](const char* key) {
      auto it = read->Header.find(key);
      return it == read->Header.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("pcre-cache-max-num-items"), "4096") << *text;
    EXPECT_NE(header("realpath-cache-size-limit"), "<none>") << *text;
    // The script writes 7 bytes; php-cgi writes its response headers through the same output.
    EXPECT_GE(std::atoll(header("response-bytes").c_str()), 7) << *text;
  }

  testing::CapturedLog log_;
  signer::KeyPair key_, other_;
  std::string dir_;
  std::unique_ptr<standin::StandIn> service_;
  std::shared_ptr<probe::Agent> agent_;
  std::shared_ptr<http::AgentService> api_;
  std::thread accept_;
};

TEST_F(EndToEndAgent, CommandLine) {
  std::vector<std::string> args = Php("php");
  args.push_back(dir_ + "/www/known.php");
  e2e::ProcessRun o = e2e::RunCommand(args, {"KORVANE_QUERY=" + Query("slot-cli")});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "sum=18\n");
  ExpectUpload("slot-cli");
}

TEST_F(EndToEndAgent, BuiltInWebServer) {
  e2e::PhpServer server(Php("php"), dir_ + "/www");
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/known.php", {{"X-Korvane-Query", Query("slot-web")}});
  server.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "sum=18\n");
  EXPECT_EQ(res->get_header_value("X-Korvane-Response"), "continue=false&first_sample=true");
  ExpectUpload("slot-web");
}

TEST_F(EndToEndAgent, CgiWithQueryHeader) {
  e2e::ProcessRun o =
      e2e::RunCommand(Php("php-cgi"), {"REDIRECT_STATUS=1", "REQUEST_METHOD=GET",
                                       "SCRIPT_FILENAME=" + dir_ + "/www/known.php",
                                       "HTTP_X_KORVANE_QUERY=" + Query("slot-cgi")});
  EXPECT_NE(o.out.find("X-Korvane-Response: continue=false&first_sample=true\r\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\r\n\r\nsum=18\n"), std::string::npos) << o.out;
  ExpectUpload("slot-cgi");
}

TEST_F(EndToEndAgent, WrongSignatureIsRefusedByTheAgent) {
  std::vector<std::string> args = Php("php");
  args.insert(args.end(), {"-d", "korvane.log_level=4", "-d",
                           "korvane.log_file=" + dir_ + "/korvane.log", dir_ + "/www/known.php"});
  e2e::ProcessRun o = e2e::RunCommand(args, {"KORVANE_QUERY=" + Query("slot-bad", false)});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "sum=18\n");
  std::ifstream in(dir_ + "/korvane.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Korvane-Error: 205"), std::string::npos) << log;
  EXPECT_FALSE(agent_->Profiles.ReceiveFor(200ms).has_value());
}

}  // namespace
}  // namespace korvane
