// Copyright korvane authors.

// The text the agent uploads for real samples, byte for byte: samples that the
// extension wrote (a small shop with SQL, HTTP calls, recursion and timespans,
// and bench/php/app.php) and one made by the benchmarks' generator go through
// a listening agent over a unix socket, are merged, tagged, filtered,
// anonymised, pruned and written, and the uploaded body must equal the file
// beside them. The "Agent-OS" line describes the machine and is left out.
//
// When the profile format or a transform changes on purpose, rewrite the
// expected files with KORVANE_UPDATE_GOLDEN=1 and review their diff.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/http/json.h"
#include "client/probe/agent.h"
#include "testing/php_side.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1700000000;  // the fake clock's wall time
constexpr std::string_view kDir = "client/probe/testdata/upload/";

// The machine's description varies from host to host.
std::string withoutOSLine(const std::string& body) {
  const size_t at = body.find("\nAgent-OS: ");
  if (at == std::string::npos) return body;
  const size_t end = body.find('\n', at + 1);
  return body.substr(0, at + 1) + body.substr(end + 1);
}

class UploadText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spec = std::make_shared<clientapp::SpecConfig>();
    Status parsed =
        http::json::Unmarshal(testing::ReadFixture(std::string(kDir) + "spec.json"), spec.get());
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    clientapp::PublicKeys keys;
    keys.Keys = {http::PublicKey{key_.PublicText(), "", "20991231"}};
    keys.FetchedAt = std::chrono::system_clock::now();
    keys.MaxAge = 1h;
    AgentOptions opts;
    opts.agentVersion = "9.8.7-test";
    opts.timers = &timers_;
    opts.intake = [](auto, auto, auto, auto) -> std::shared_ptr<TraceIntake> { return nullptr; };
    agent_ = NewAgent({"agent-1"}, spec, keys, nullptr, log_.logger(), opts);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(Source("unix://" + dir_.Join("agent.sock"))).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
  }

  void TearDown() override {
    if (!agent_) return;
    (void)agent_->Close();
    accept_.join();
    agent_->DrainProfiles([](std::unique_ptr<http::ProfileRequest>) {});
  }

  // One sample's dialogue, as the extension holds it: request, reply and keys,
  // the project file when asked for, the header section, then the profile.
  void Send(const std::string& slot, int samples, const std::string& features,
            const std::string& yaml, const std::string& profile) {
    const std::string signedPart =
        fmt::format("agentIds=agent-1&profileSlot={}&expires={}&profile_title=GET%20%2F{}", slot,
                    kNow + 3600, slot);
    const std::string query = fmt::format("{}&signature={}&aggreg_samples={}", signedPart,
                                          key_.Sign(signedPart), samples);
    testing::PhpSide php(dir_.Join("agent.sock"), 60s);
    ASSERT_TRUE(php.ok()) << php.dialed().message();
    const std::string reply = php.Begin(query, "php-8.2, " + features);
    ASSERT_TRUE(reply.starts_with("Korvane-Response:")) << reply;
    ASSERT_TRUE(php.keys().ends_with("\n"));
    ASSERT_TRUE(php.SendAskedBlocks(yaml).ok());
    ASSERT_TRUE(php.HeaderSection());
    ASSERT_TRUE(php.Write(profile).ok());
    ASSERT_TRUE(php.conn()->CloseWrite().ok());
    (void)php.Rest();
  }

  testing::TempDir dir_{"kvnupload"};
  signer::KeyPair key_;
  FakeClock clock_{WallTime(std::chrono::seconds(kNow))};
  TimerService timers_{&clock_};
  testing::CapturedLog log_{"%level_name%: %message%\n", log::Severity::kInfo};
  std::shared_ptr<Agent> agent_;
  std::thread accept_;
};

TEST_F(UploadText, RealSamplesGiveTheExpectedText) {
  struct Case {
    std::string name;                  // the expected text is <name>.out
    std::vector<std::string> samples;  // merged into one profile, in this order
    std::string features = "php";
    std::string yaml;  // the project file, sent when features ask for it
  };
  const std::vector<Case> cases = {
      {"shop", {"shop.txt"}},
      {"shop-merged", {"shop-1.txt", "shop-2.txt", "shop-3.txt"}},
      {"shop-project", {"shop.txt"}, "php, korvane_yml", "project.yaml"},
      {"shop-raw", {"shop.txt", "shop-1.txt"}, "php, no_anon, no_pruning"},
      {"app", {"app.txt"}},
      {"generated", {"generated.txt"}},
      {"generated-merged", {"generated.txt", "generated.txt"}},
  };
  const bool update = std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string yaml = c.yaml.empty() ? "" : testing::ReadFixture(std::string(kDir) + c.yaml);
    for (const std::string& sample : c.samples) {
      Send(c.name, static_cast<int>(c.samples.size()), c.features, yaml,
           testing::ReadFixture(std::string(kDir) + sample));
    }
    auto request = agent_->Profiles.ReceiveFor(60s);
    ASSERT_TRUE(request) << log_.text();
    const std::string got = withoutOSLine((*request)->body);
    const std::string expectedPath = testing::SourcePath(std::string(kDir) + c.name + ".out");
    if (update) std::ofstream(expectedPath, std::ios::binary) << got;
    EXPECT_TRUE(got == testing::ReadFile(expectedPath))
        << "the uploaded text differs from " << expectedPath << "; got:\n"
        << got.substr(0, 4000);
  }
}

}  // namespace
}  // namespace korvane::probe
