// Copyright korvane authors.

// A real PHP process plays the extension: the request and reply forms must be
// readable by an independent implementation, not only by our own parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/net/net.h"
#include "client/probe/protocol.h"
#include "client/probe/readwriter.h"
#include "testing/probe_agent_side.h"
#include "testing/testing.h"

namespace korvane::probe {
namespace {

using ::testing::HasSubstr;

class PhpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A nonzero exit from the shell means no usable php binary, so the whole fixture is skipped
    // rather than failed.
    if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
    // The PHP script is handed this socket path on its command line and connects to it as the
    // probe would.
    auto l = net::Listen("unix", dir_.Join("agent.sock"));
    ASSERT_TRUE(l.ok()) << l.status().message();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    if (listener_) listener_->Close();
  }

  // Runs the PHP peer in a mode while agent() serves one connection.
  std::string RunPeer(const std::string& mode,
                      const std::function<void(testing::AgentSide&)>& agent) {
    // The agent side serves exactly one accepted connection; an ASSERT failure inside only returns
    // from this lambda, so the thread always reaches its end and can be joined.
    std::thread server([&] {
      auto conn = listener_->Accept();
      ASSERT_TRUE(conn.ok());
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      testing::AgentSide side(conn->get(), log_.logger());
      agent(side);
    });
    std::string script = testing::SourcePath("client/probe/testdata/probe_peer.php");
    // Arguments are the script, the socket path and the mode, unquoted, so none of them may
    // contain spaces.
    std::string cmd = "php " + script + " " + dir_.Join("agent.sock") + " " + mode;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose yields the peer's exit status, which must be 0; on failure the captured output is
    // shown.
    const int exit = pclose(p);
    EXPECT_EQ(exit, 0) << out;
    // A peer that never connected must not leave the agent side waiting.
    if (exit != 0) listener_->Close();
    // Joined only after the peer has exited, so the agent side has seen the whole dialogue by
    // then.
    server.join();
    return out;
  }

  testing::TempDir dir_{"kvn-php"};
  std::unique_ptr<net::Listener> listener_;
  testing::CapturedLog log_;
};

TEST_F(PhpPeer, ProfilerDialogue) {
  std::string yaml_file, yaml_query, lock, profile;
  Request request;
  std::string out = RunPeer("profile", [&](testing::AgentSide& side) {
    auto lines = side.ReadPayload();
    ASSERT_TRUE(lines.ok());
    ReadWriter& rw = side.rw();
    EXPECT_EQ(*rw.DetectProtocol(*lines), "profiler");
    auto r = rw.ReadRequest(*lines);
    ASSERT_TRUE(r.ok()) << r.status().message();
    Request* req = *r;
    // The flags are set from the request's features the same way Profile::Handle does, so the
    // reply and the stream reads below follow them.
    req->ExpectYaml = req->hasFeature("korvane_yml");
    req->ExpectComposerLock = req->hasFeature("composer_lock");
    req->SendTimespan = req->hasFeature("timespan");
    req->SendConfigGathering = req->hasFeature("config");
    responseContinue reply;
    reply.FeatureYml = req->ExpectYaml;
    reply.FeatureComposerLock = req->ExpectComposerLock;
    reply.FirstSample = true;
    // Two keys and a lifetime of 86400 seconds; the peer echoes them back in its KEYS line.
    ASSERT_TRUE(rw.WriteResponse(reply, {"RWQAAAAAAAAAAQ", "RWQBBBB"}, 86400).ok());
    // The query's yaml comes from the request lines; the project yaml and composer lock are then
    // read from the stream in that order.
    ASSERT_TRUE(ReadConfigYml(*req, &yaml_query, log_.logger().get()).ok());
    ASSERT_TRUE(side.ReadKorvaneYaml(&yaml_file).ok());
    ASSERT_TRUE(side.ReadComposerLock(&lock).ok());
    auto spec = std::make_shared<configuration::Spec>();
    spec->Languages["php"].ConfigurationEntries = {"memory_limit"};
    spec->Languages["php"].InstrumentedFunctions = {{"curl_exec", "1"}};
    // The two false arguments disable neither pruning nor anonymization, as in
    // Profile::ParseConfiguration.
    auto [config, err] = configuration::NewFromYaml(
        yaml_query, yaml_file, spec, req->Language(*spec), log_.logger(), false, false);
    EXPECT_TRUE(err.ok());
    ASSERT_TRUE(rw.WriteHeaderSection(*config).ok());
    EXPECT_TRUE(side.ReadProfile(&profile).ok());
    // Copied out so its fields can be checked after the thread is joined.
    request = *req;
  });
  // The peer prints the raw reply line, then each flag it parsed from it, one per FLAG line.
  EXPECT_THAT(out,
              HasSubstr("REPLY Korvane-Response: "
                        "continue=false&korvane_yml=true&composer_lock=true&first_sample=true\n"));
  EXPECT_THAT(out, HasSubstr("FLAG continue=false\nFLAG korvane_yml=true\nFLAG "
                             "composer_lock=true\nFLAG first_sample=true\n"));
  EXPECT_THAT(out, HasSubstr("KEYS lifetime=86400 keys=RWQAAAAAAAAAAQ,RWQBBBB\n"));
  // The project file's and the query's metrics both reach the header section.
  EXPECT_THAT(
      out,
      HasSubstr("HEADER Korvane-Ini: memory_limit\nHEADER Korvane-Fn-Args: curl_exec 1\n"
                "HEADER Korvane-Timespan: =from_file\nHEADER Korvane-Timespan: =from_query\n"));
  EXPECT_THAT(out, HasSubstr("DONE"));
  EXPECT_EQ(request.ProbeID(), "probe-id");
  EXPECT_EQ(request.ProbeSecret(), "probe-token");
  EXPECT_EQ(request.ProfileTitle(), "A & B");
  EXPECT_EQ(request.Signed(), "agentIds=probe-id&profileSlot=slot1");
  EXPECT_TRUE(request.Targets("probe-id"));
  EXPECT_THAT(yaml_query, HasSubstr("=from_query"));
  EXPECT_THAT(yaml_file, HasSubstr("=from_file"));
  // The peer sends an empty composer lock.
  EXPECT_EQ(lock, "");
  EXPECT_EQ(profile, "file-format: KorvaneProbe\nCost-Dimensions: wt\n\nmain()//1 42\n");
  // The probe secret must never reach the log.
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("probe-token")));
}

TEST_F(PhpPeer, TraceDialogue) {
  std::string out = RunPeer("trace", [&](testing::AgentSide& side) {
    auto lines = side.ReadPayload();
    ASSERT_TRUE(lines.ok());
    ReadWriter& rw = side.rw();
    EXPECT_EQ(*rw.DetectProtocol(*lines), "apm");
    TraceReplyConfig c;
    c.AgentConfigVersion = "7";
    c.KeyPages = {{"kp1", "GET", "uri", "/checkout", true}};
    c.SampleRate = 0.1;
    c.ExtendedSampleRate = 1;
    c.SpanTimeThreshold = 20;
    ASSERT_TRUE(rw.WriteAPMResponse(c, Status::OK()).ok());
  });
  // The peer prints key-page fields in its own order, not the order of the initializer.
  EXPECT_EQ(
      out,
      "STATUS success=true update_config=true\n"
      "CONFIG config-version: 7\nCONFIG key-page(\nCONFIG id: kp1\nCONFIG matcher-type: uri\n"
      "CONFIG matcher-pattern: /checkout\nCONFIG http-method: GET\nCONFIG profile: true\nCONFIG )\n"
      "CONFIG sample-rate: 0.1\nCONFIG extended-sample-rate: 1\nCONFIG timespan-time-threshold: "
      "20\n");
}

TEST_F(PhpPeer, ProfileQueryDialogue) {
  std::string out = RunPeer("query", [&](testing::AgentSide& side) {
    auto lines = side.ReadPayload();
    ASSERT_TRUE(lines.ok());
    ReadWriter& rw = side.rw();
    EXPECT_EQ(*rw.DetectProtocol(*lines), "apm-request-profile-query");
    ASSERT_TRUE(rw.WriteAPMRequestProfileQueryResponse("a=1&signature=S").ok());
  });
  // The query reply carries the signed query back verbatim.
  EXPECT_EQ(out, "STATUS success=true\nQUERY a=1&signature=S\nEND \"\\n\"\n");
}

}  // namespace
}  // namespace korvane::probe
