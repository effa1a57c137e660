// Copyright korvane authors.
//
// The main road with real parts: a query signed with a key made here, an agent
// speaking the probe protocol on a unix socket, and real PHP runs with the built
// extension (command line with KORVANE_QUERY, the built-in web server and
// php-cgi with the query header). Each profile must read back through the
// profile reader with the known script's edges; refusals must leave the PHP run
// untouched.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "client/graph/decoder.h"
#include "client/graph/profile.h"
#include "client/probe/readwriter.h"
#include "signify/signify.h"
#include "src/probe/e2e_php.h"
#include "testing/probe_agent_side.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"
#include "tools/standin/standin.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// An agent that checks signatures with one key, answers a one-sample profile and
// keeps every profile text it receives.
class TestAgent {
 public:
  // Decodes the URL-alphabet base64 public key text, parses it as a signify key and keeps its raw
  // bytes for libsodium; the listener is bound and the Serve thread started last, so pk_ and
  // listener_ are set before Serve reads them.
  TestAgent(const std::string& socket, const signer::KeyPair& key) : key_text_(key.PublicText()) {
    auto decoded = base64::Decode(key_text_, base64::Alphabet::kURL);
    auto pk = signify::ParsePublicKey(*decoded);
    // 32 bytes is the Ed25519 public key size that crypto_sign_verify_detached expects.
    std::memcpy(pk_, pk->Bytes.data(), 32);
    auto l = net::Listen("unix", socket);
    EXPECT_TRUE(l.ok()) << l.status().message();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the listener makes Accept fail, so Serve returns and the join can finish; joining
  // first would wait forever.
  ~TestAgent() {
    listener_->Close();
    thread_.join();
  }
  // Returns a copy taken under the lock, so a caller can read it while Serve keeps appending.
  std::vector<std::string> Profiles() {
    MutexLock lock(mu_);
    return profiles_;
  }
  // Waits until n profiles arrived (a generous bound for a loaded machine).
  bool WaitProfiles(size_t n) {
    MutexLock lock(mu_);
    // False when fewer than n profiles are held after 60 seconds.
    return arrived_.WaitFor(mu_, std::chrono::seconds(60),
                            [&]() KVN_REQUIRES(mu_) { return profiles_.size() >= n; });
  }
  // Counts every accepted connection, refused ones included; the web server test uses it to show a
  // tampered query never reached the agent.
  int Connections() {
    MutexLock lock(mu_);
    return connections_;
  }

 private:
  // Decodes the signature, parses it as a signify signature and checks it over the signed part
  // with pk_; any decode or parse failure counts as invalid.
  bool Verify(const probe::Request& r) {
    auto raw = base64::Decode(r.Signature(), base64::Alphabet::kURL);
    if (!raw.ok()) return false;
    auto sig = signify::ParseSignature(*raw);
    if (!sig.ok()) return false;
    const std::string& msg = r.Signed();
    return crypto_sign_verify_detached(sig->Bytes.data(),
                                       reinterpret_cast<const unsigned char*>(msg.data()),
                                       msg.size(), pk_) == 0;
  }

  // Handles one connection at a time until Accept fails when the destructor closes the listener;
  // each failed step moves on to the next connection without storing a profile.
  void Serve() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn.ok()) return;
      {
        MutexLock lock(mu_);
        connections_++;
      }
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      testing::AgentSide side(conn->get(), log_.logger());
      auto lines = side.ReadPayload();
      if (!lines.ok()) continue;
      probe::ReadWriter& rw = side.rw();
      auto r = rw.ReadRequest(*lines);
      if (!r.ok()) continue;
      probe::Request* req = *r;
      // A bad signature is answered with error 205, which the extension writes to its log as
      // "Korvane-Error: 205 Signature"; no profile follows.
      if (!Verify(*req)) {
        (void)rw.WriteResponse(
            probe::responseError(205, "Signature '" + req->Signature() + "' is invalid"), {}, 0);
        continue;
      }
      // The answer grants the yml and composer lock features only when the request offered them,
      // and those files must then be read before the header section is written.
      req->ExpectYaml = req->hasFeature("korvane_yml");
      req->ExpectComposerLock = req->hasFeature("composer_lock");
      req->SendConfigGathering = req->hasFeature("config");
      probe::responseContinue reply;
      reply.FirstSample = true;
      reply.FeatureYml = req->ExpectYaml;
      reply.FeatureComposerLock = req->ExpectComposerLock;
      // The agent's public key text goes back with the answer; the web server test relies on the
      // worker keeping it to refuse a tampered query on its own.
      if (!rw.WriteResponse(reply, {key_text_}, 3600).ok()) continue;
      std::string yaml, lock;
      if (req->ExpectYaml && !side.ReadKorvaneYaml(&yaml).ok()) continue;
      if (req->ExpectComposerLock && !side.ReadComposerLock(&lock).ok()) continue;
      // Asks for memory_limit and PHP_OS, which ExpectKnownGraph finds again in the profile header
      // as "ini-settings" and "constants"; the header section must end before the profile is read.
      Status written = rw.WriteConfigurationAndConstants({"memory_limit"}, {"PHP_OS"});
      if (written.ok()) written = rw.EndHeaderSection();
      EXPECT_TRUE(written.ok()) << written.message();
      std::string profile;
      // Only a fully read profile is kept, and the notify wakes WaitProfiles.
      if (side.ReadProfile(&profile).ok()) {
        MutexLock lock(mu_);
        profiles_.push_back(std::move(profile));
        arrived_.NotifyAll();
      }
    }
  }

  std::string key_text_;
  unsigned char pk_[32];
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  Mutex mu_;
  CondVar arrived_;
  std::vector<std::string> profiles_ KVN_GUARDED_BY(mu_);
  int connections_ KVN_GUARDED_BY(mu_) = 0;
  testing::CapturedLog log_;
};

// A file that cannot be opened reads as an empty string, so a find on a missing log fails instead
// of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EndToEnd : public ::testing::Test {
 protected:
  // Skips when no php binary is on the PATH; the agent listens before any test starts PHP.
  void SetUp() override {
    if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
    dir_ = e2e::MakeSite("kvne2e");
    socket_ = dir_ + "/agent.sock";
    agent_ = std::make_unique<TestAgent>(socket_, key_);
  }
  // The agent goes first: its destructor closes the socket inside dir_ and joins its thread before
  // the folder is removed.
  void TearDown() override {
    agent_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A query as the service signs it, optionally made stale or tampered with.
  std::string Query(int64_t expires_in = 3600, bool tamper = false, const std::string& flags = "") {
    // flags sit inside the signed part, between expires and profileSlot; each call takes a new
    // slot, so the first gives "slot-1". Tampering appends "0" after signing, e.g. "userId=u10",
    // so the signature no longer fits the text.
    std::string signed_part =
        "agentIds=agent-1&expires=" + std::to_string(time(nullptr) + expires_in) + flags +
        "&profileSlot=slot-" + std::to_string(next_slot_++) + "&userId=u1";
    std::string sig = key_.Sign(signed_part);
    if (tamper) signed_part += "0";
    return signed_part + "&signature=" + sig;
  }

  std::vector<std::string> PhpArgs(const std::string& binary) {
    // -n skips php.ini, so only these settings apply; log level 4 and the log file give the tests
    // the extension's log lines to search.
    return {binary, "-n",
            "-d",   std::string("extension=") + KVN_SO_PATH,
            "-d",   "korvane.agent_socket=unix://" + socket_,
            "-d",   "korvane.log_level=4",
            "-d",   "korvane.log_file=" + dir_ + "/korvane.log"};
  }

  // The profile reads back with the known script's calls.
  void ExpectKnownGraph(const std::string& text) {
    auto profile = graph::NewProfile(nullptr, "Linux");
    e2e::ExpectKnownCalls(text, profile.get());
    // The ini-settings and constants values are those asked for by TestAgent's
    // WriteConfigurationAndConstants.
    EXPECT_EQ(profile->Header["probed-language"], "php");
    EXPECT_EQ(profile->Header["ini-settings"], "memory_limit=128M");
    EXPECT_EQ(profile->Header["constants"], "PHP_OS=Linux");
  }

  signer::KeyPair key_;
  std::string dir_, socket_;
  std::unique_ptr<TestAgent> agent_;
  int next_slot_ = 1;
};

TEST_F(EndToEnd, CommandLineWithQueryInEnvironment) {
  std::vector<std::string> args = PhpArgs("php");
  // The script gets "3" as an argument; the run then ends with status 3, which the profile reports
  // as its response code.
  args.insert(args.end(), {dir_ + "/www/known.php", "3"});
  e2e::ProcessRun run = e2e::RunCommand(args, {"KORVANE_QUERY=" + Query()});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "sum=18\n");
  ASSERT_TRUE(agent_->WaitProfiles(1));
  ExpectKnownGraph(agent_->Profiles()[0]);
  // The script's exit status is the profile's response code.
  EXPECT_NE(agent_->Profiles()[0].find("\nresponse-code: 3\n"), std::string::npos);
}

TEST_F(EndToEnd, BuiltInWebServerAnswersWithTheResponseHeader) {
  e2e::PhpServer server(PhpArgs("php"), dir_ + "/www");
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/known.php", {{"X-Korvane-Query", Query()}});
  // The same worker now holds the agent's key: a tampered query is refused before
  // any agent is asked, and the page is served as usual without the header.
  auto tampered = client.Get("/known.php", {{"X-Korvane-Query", Query(3600, true)}});
  // A good query after the tampered one still gets the header and a profile, while Connections
  // stays at 2 for three requests.
  auto again = client.Get("/known.php", {{"X-Korvane-Query", Query()}});
  server.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "sum=18\n");
  std::string answer = res->get_header_value("X-Korvane-Response");
  EXPECT_EQ(answer, "continue=false&first_sample=true");
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->status, 200);
  EXPECT_EQ(tampered->body, "sum=18\n");
  EXPECT_FALSE(tampered->has_header("X-Korvane-Response"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_header_value("X-Korvane-Response"), "continue=false&first_sample=true");
  ASSERT_TRUE(agent_->WaitProfiles(2));
  EXPECT_EQ(agent_->Connections(), 2);
  ExpectKnownGraph(agent_->Profiles()[0]);
  ExpectKnownGraph(agent_->Profiles()[1]);
  std::string log = ReadFile(dir_ + "/korvane.log");
  // Both log lines come from the one server process: the tampered query fails against the held
  // key, and the later good one passes with it.
  EXPECT_NE(log.find("Tried every key, none could verify signature"), std::string::npos);
  EXPECT_NE(log.find("Signature is valid with key"), std::string::npos);
}

// SQL statement names, network bytes and session measures reach the agent in the
// profile of a page served by the built-in web server; each request of the one
// server process writes its session inside its own profile.
TEST_F(EndToEnd, InstrumentedPageCarriesSqlNetworkAndSessionMeasures) {
  // Found through KORVANE_SOURCE_DIR or the working folder, as MakeSite does for the known script.
  fs::copy_file(
      fs::path(std::getenv("KORVANE_SOURCE_DIR") ? std::getenv("KORVANE_SOURCE_DIR") : ".") /
          "src/probe/testdata/instrumented.php",
      dir_ + "/www/instrumented.php");
  fs::create_directories(dir_ + "/sessions");
  // A local data service answering GET /data with 500 bytes, which the page fetches through the
  // port in its query string.
  auto data = standin::StandIn::Start({});
  ASSERT_TRUE(data.ok()) << data.status().message();
  (*data)->SetDefault("GET /data", standin::Reply{200, std::string(500, 'd'), "text/plain"});

  std::vector<std::string> args = PhpArgs("php");
  // With -n, PDO, SQLite and sessions need loading and configuring here; sessions are saved in the
  // test's folder.
  args.insert(args.end(), {"-d", "extension=pdo", "-d", "extension=pdo_sqlite", "-d",
                           "session.save_path=" + dir_ + "/sessions"});
  e2e::PhpServer server(args, dir_ + "/www");
  httplib::Client client("127.0.0.1", server.port());
  // These flags go inside the signed part, so they are covered by the signature.
  const std::string flags = "&flag_memory=1&flag_nw=1&flag_pdo=1&flag_sessions=1";
  const std::string path = "/instrumented.php?port=" + std::to_string((*data)->port());
  auto first = client.Get(path, {{"X-Korvane-Query", Query(3600, false, flags)}});
  auto second = client.Get(path, {{"X-Korvane-Query", Query(3600, false, flags)}});
  server.Stop();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->body, "db=2 bytes=500\n");
  ASSERT_TRUE(agent_->WaitProfiles(2));
  for (const std::string& text : agent_->Profiles()) {
    auto profile = graph::NewProfile(nullptr, "Linux");
    ASSERT_TRUE(graph::UnmarshallReader(text, profile.get(), nullptr).ok()) << text;
    graph::Node* db = profile->Graph.GetNode("query_db");
    ASSERT_NE(db, nullptr) << text;
    // The statement's literal shows as "?", and its "+" is URL-encoded as %2B in the callee name.
    ASSERT_EQ(db->Callees.count("PDOStatement::execute?0=select ? %2B 1"), 1u) << text;
    EXPECT_EQ(db->Callees.at("PDOStatement::execute?0=select ? %2B 1").CT(), 1);
    graph::Node* fetch = profile->Graph.GetNode("fetch");
    ASSERT_NE(fetch, nullptr) << text;
    ASSERT_EQ(fetch->Callees.count("file_get_contents"), 1u) << text;
    // More than the 500 body bytes, since the response headers are read from the network too.
    EXPECT_GT(fetch->Callees.at("file_get_contents").Get("nw_in"), 500);
    EXPECT_GT(fetch->Callees.at("file_get_contents").Get("nw_out"), 0);
    // The session is written at request end, through the measuring serializer.
    EXPECT_NE(text.find("\nsession-serializer: php\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nmain()==>Session Serialization//1 "), std::string::npos) << text;
    EXPECT_EQ(profile->Graph.GetNode("main()")->Callees.count("Session Serialization"), 1u) << text;
  }
}

// code=3 in the query string does not reach the profile, whose response code stays 200 under
// php-cgi.
TEST_F(EndToEnd, CgiRequestWithQueryHeader) {
  std::vector<std::string> args = PhpArgs("php-cgi");
  e2e::ProcessRun run =
      e2e::RunCommand(args, {"REDIRECT_STATUS=1", "REQUEST_METHOD=GET",
                             "SCRIPT_FILENAME=" + dir_ + "/www/known.php", "QUERY_STRING=code=3",
                             "HTTP_X_KORVANE_QUERY=" + Query()});
  // php-cgi writes its response headers to standard output, so the extension's header sits in the
  // head, before the blank line and the body.
  EXPECT_NE(run.out.find("X-Korvane-Response: continue=false&first_sample=true\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\r\n\r\nsum=18\n"), std::string::npos) << run.out;
  ASSERT_TRUE(agent_->WaitProfiles(1));
  ExpectKnownGraph(agent_->Profiles()[0]);
  EXPECT_NE(agent_->Profiles()[0].find("\nresponse-code: 200\n"), std::string::npos);
}

TEST_F(EndToEnd, RefusalsLeaveTheRunUntouched) {
  struct Case {
    const char* name;
    std::string query;
    bool agent_down;
    const char* log_holds;
  };
  // "agent down" comes last, because it destroys the agent for every case after it.
  const Case cases[] = {
      {"wrong signature", Query(3600, true), false, "Korvane-Error: 205 Signature"},
      {"expired", Query(-60), false, "Request has expired, discarding"},
      {"agent down", Query(), true, "Unable to connect to socket"},
  };
  for (const Case& c : cases) {
    // Destroying the agent closes its socket, so the extension fails to connect.
    if (c.agent_down) agent_.reset();
    // Each case starts from an empty log, so log_holds is checked against this run alone.
    fs::remove(dir_ + "/korvane.log");
    std::vector<std::string> args = PhpArgs("php");
    args.push_back(dir_ + "/www/known.php");
    e2e::ProcessRun run = e2e::RunCommand(args, {"KORVANE_QUERY=" + c.query});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, "sum=18\n") << c.name;
    EXPECT_NE(ReadFile(dir_ + "/korvane.log").find(c.log_holds), std::string::npos) << c.name;
    // Skipped once the agent-down case has destroyed it.
    if (agent_) {
      EXPECT_TRUE(agent_->Profiles().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane
