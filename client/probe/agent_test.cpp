// Copyright korvane authors.

// The agent over real sockets: a test probe (and a real `php` where the
// protocol allows) talks to a listening agent; slot timers run on a fake clock
// and the lock wait is shortened, so nothing here waits for the shipped
// durations.

#include "client/probe/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/io.h"
#include "base/text.h"
#include "base/urlquery.h"
#include "client/http/encoding.h"
#include "testing/loopback.h"
#include "testing/php_side.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogGate;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kNow = 1700000000;  // the fake clock's wall time

// A trace intake that records what it gets and answers a fixed configuration.
// A trace with a line "x-hold: NAME" keeps the loop that answers it here until
// the test lets NAME go: the agent's other loops take what comes meanwhile.
class FakeIntake final : public TraceIntake {
 public:
  Added AddTrace(const std::vector<std::string>& lines) override {
    std::unique_lock lock(mu);
    traces.push_back(lines);
    for (const auto& l : lines) {
      if (l.rfind("x-hold: ", 0) != 0) continue;
      const std::string name = l.substr(8);
      holding.insert(name);
      changed.notify_all();
      changed.wait(lock, [&] { return all || released.count(name) > 0; });
    }
    Added a;
    a.config.AgentConfigVersion = "7";
    a.config.SampleRate = 0.5;
    a.bucketLabel = "bucket";
    for (const auto& l : lines) a.noop = a.noop || l.find("noop") != std::string::npos;
    return a;
  }
  std::string RequestProfileQuery(const std::vector<std::string>& lines) override {
    std::lock_guard lock(mu);
    ++queries;
    for (const auto& l : lines) {
      if (l == "key-page-id: good") return "q=1&signature=S";
    }
    return "";
  }
  bool WaitHeld(const std::string& name) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] { return holding.count(name) > 0; });
  }
  void Release(const std::string& name) {
    std::lock_guard lock(mu);
    released.insert(name);
    changed.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu);
    all = true;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> traces;
  int queries = 0;
  std::set<std::string> holding, released;
  bool all = false;
};

// The probe's side of one connection: a failed dial or write fails the test.
class TestProbe : public testing::PhpSide {
 public:
  explicit TestProbe(const std::string& path) : PhpSide(path, 60s) {
    EXPECT_TRUE(dialed().ok()) << dialed().message();
  }
  void Write(std::string_view s) {
    const Status st = PhpSide::Write(s);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Sends the request and reads the reply; after a continue reply also the
  // keys line, empty size blocks for the files it asks for and the header
  // section, after any other the rest of what the agent sends.
  std::string Begin(const std::string& query, const std::string& features = "php") {
    Request(query, features);
    return Answer();
  }
  void Request(const std::string& query, const std::string& features = "php") {
    const Status st = PhpSide::Request(query, "php-8.2, " + features);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  std::string Answer() {
    const std::string reply = Reply();
    if (!text::HasPrefix(reply, "Korvane-Response:")) return reply + Rest();
    const Status st = SendAskedBlocks();
    EXPECT_TRUE(st.ok()) << st.message();
    HeaderSection();
    return reply;
  }
  // Sends the profile text and waits until the agent closes.
  void Finish(std::string_view profile) {
    Write(profile);
    (void)PhpSide::Finish();
  }
};

std::string PeerScript() { return testing::SourcePath("client/probe/testdata/agent_peer.php"); }

std::string Profile1(int64_t cost) {
  return fmt::format(
      "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 {}\nmain()==>f//1 {}\n", cost,
      cost / 2);
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start(std::function<void(clientapp::SpecConfig&)> tune = nullptr,
             std::function<void(AgentOptions&)> tuneOptions = nullptr) {
    char tmpl[] = "/tmp/kvnagentXXXXXX";
    dir_ = mkdtemp(tmpl);
    intake_ = std::make_shared<FakeIntake>();
    path_ = dir_ + "/agent.sock";
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    if (tune) tune(*spec);
    clientapp::PublicKeys keys;
    keys.Keys = {http::PublicKey{key_.PublicText(), "", "20991231"}};
    keys.FetchedAt = clock_.WallNow();
    keys.MaxAge = 1h;
    AgentOptions opts;
    opts.agentVersion = "9.8.7-test";
    // The slot's lock wait runs on the fake clock too: tests move it.
    opts.timers = &timers_;
    // The dialogues' tests read each line; a peer's flood of lines has tests
    // of its own (LineFloodTest).
    opts.lines = std::make_shared<log::LineLimiter>(log_.logger());
    if (tuneOptions) tuneOptions(opts);
    opts.intake = [this](std::shared_ptr<log::Logger>, int64_t traces,
                         std::chrono::nanoseconds window, ProfileChecker checker) {
      traces_ = traces;
      window_ = window;
      checker_ = checker;
      return intake_;
    };
    auto client = statsd::New(statsdServer_.URL(), "", log_.logger());
    ASSERT_TRUE(client.ok());
    statsd_ = *client;
    agent_ = NewAgent({"agent-1"}, spec, keys, statsd_, log_.logger(), opts);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(Source("unix://" + path_)).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
  }

  void TearDown() override {
    intake_->ReleaseAll();  // a loop a failed test left held
    if (agent_) {
      (void)agent_->Close();
      accept_.join();
      // Slots and their tasks outlive Close; drop what they queued.
      agent_->DrainProfiles([](std::unique_ptr<http::ProfileRequest>) {});
    }
    std::filesystem::remove_all(dir_);
  }

  // A signed query for key, expiring `ttl` seconds after the fake clock's now.
  std::string Query(const std::string& slot, int samples, int64_t ttl = 3600,
                    const std::string& extra = "", bool goodSignature = true) {
    std::string signedPart =
        fmt::format("agentIds={}&profileSlot={}&expires={}&profile_title=Title%20{}{}", agentIds_,
                    slot, kNow + ttl, slot, extra);
    std::string sig = goodSignature ? key_.Sign(signedPart) : other_.Sign(signedPart);
    return fmt::format("{}&signature={}&aggreg_samples={}", signedPart, sig, samples);
  }

  // The profile stays in flight until the returned token is dropped.
  PendingProfile TakeProfile() {
    auto p = agent_->Profiles.ReceiveFor(10s);
    return p ? std::move(*p) : PendingProfile();
  }
  bool NothingPending() { return agent_->ProfilesWG.WaitFor(10s); }

  // The sample of Profile1(1) that completes a profile of query q: the
  // profile is queued, with the calls of all its samples.
  void LastSample(const std::string& q, const std::string& calls) {
    TestProbe last(path_);
    EXPECT_EQ(last.Begin(q), "Korvane-Response: continue=false\n");
    last.Finish(Profile1(1));
    auto req = TakeProfile();
    ASSERT_TRUE(req);
    EXPECT_THAT(req->body, HasSubstr(calls));
  }

  // The second sample of a 3-sample profile (of query q) ends and a third
  // completes it: the slot's token went round whole.
  void EndOfThree(TestProbe& second, const std::string& q) {
    second.Finish(Profile1(1));
    LastSample(q, "main()//3 3\n");
  }

  std::string dir_, path_;
  std::string agentIds_ = "agent-1";
  signer::KeyPair key_, other_;
  FakeClock clock_{WallTime(std::chrono::seconds(kNow))};
  TimerService timers_{&clock_};
  testing::CapturedLog log_{"%level_name%: %message%\n", log::Severity::kDebug};
  std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
  testing::UdpSink statsdServer_;
  std::shared_ptr<statsd::Client> statsd_;
  int64_t traces_ = -1;
  std::chrono::nanoseconds window_{-1};
  ProfileChecker checker_;
  std::shared_ptr<Agent> agent_;
  std::thread accept_;
};

TEST_F(AgentTest, SamplesMergeIntoOneProfileRequest) {
  struct Case {
    std::string slot;
    int samples;
    std::vector<std::string> replies;
    std::string calls;
  };
  const Case cases[] = {
      {"one", 1, {"Korvane-Response: continue=false&first_sample=true\n"}, "main()//1 100\n"},
      {"three",
       3,
       {"Korvane-Response: continue=true&progress=33&wait=0&first_sample=true\n",
        "Korvane-Response: continue=true&progress=66&wait=0\n",
        "Korvane-Response: continue=false\n"},
       "main()//3 600\n"},
  };
  for (const Case& c : cases) {
    const int64_t uploads = agent_->Upload.load();
    for (int i = 0; i < c.samples; ++i) {
      TestProbe p(path_);
      EXPECT_EQ(p.Begin(Query(c.slot, c.samples)), c.replies[i]) << c.slot << i;
      EXPECT_THAT(p.keys(), ::testing::MatchesRegex("Korvane-Keys: 3[56][0-9][0-9];" +
                                                    key_.PublicText() + "\n"))
          << c.slot;
      p.Finish(Profile1(100 * (i + 1)));
    }
    auto req = TakeProfile();
    ASSERT_TRUE(req) << c.slot;
    EXPECT_THAT(req->body, HasSubstr(c.calls)) << req->body;
    EXPECT_THAT(req->body, StartsWith("file-format: KorvaneProbe\nAgent-Version: 9.8.7-test\n"))
        << req->body;
    EXPECT_THAT(req->body, HasSubstr("Profile-Title: Title " + c.slot + "\n")) << req->body;
    EXPECT_EQ(req->slot, c.slot);
    EXPECT_EQ(req->agentIds, "agent-1");
    EXPECT_THAT(req->queryString, StartsWith("agentIds=agent-1&profileSlot=" + c.slot));
    EXPECT_EQ(agent_->Upload.load(), uploads + 1);
    // The profile stays pending until the program is done with it.
    EXPECT_FALSE(agent_->ProfilesWG.WaitFor(0ms));
    req.Done();
    EXPECT_TRUE(NothingPending());
  }
  EXPECT_EQ(statsdServer_.WaitFor("profile_sample.create:1|c", 4), 4);
  EXPECT_EQ(agent_->slots()->size(), 0u);
  EXPECT_THAT(log_.text(), Not(HasSubstr(key_.Sign("x").substr(0, 20))));
}

// The keys' refresh is timed for the end of their period: up to that instant
// the probe is told to keep them for at least a second.
TEST_F(AgentTest, KeysAreNeverAnnouncedAsExpiredWithinTheirPeriod) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "3600"},
      {3599s, "1"},
      {999999999ns, "1"},
      {1ns, "0"},
  };
  int i = 0;
  for (const auto& [advance, lifetime] : cases) {
    clock_.Advance(advance);
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(Query("k" + std::to_string(i++), 1, 7200), "php, noop"),
              "Korvane-Response: continue=false\n");
    EXPECT_EQ(p.keys(), "Korvane-Keys: " + lifetime + ";" + key_.PublicText() + "\n");
  }
}

TEST_F(AgentTest, PhpProbeSampleBecomesAProfile) {
  if (std::system("php -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "no php binary";
  std::string file = dir_ + "/profile.txt";
  std::ofstream(file) << Profile1(500);
  std::string script = PeerScript();
  std::string cmd = "php " + script + " " + path_ + " sample '" + Query("php", 1) +
                    "' 'korvane_yml, timespan' " + file;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_THAT(
      out,
      HasSubstr("REPLY Korvane-Response: continue=false&korvane_yml=true&first_sample=true\n"));
  EXPECT_THAT(out, HasSubstr("END \"\"\n"));
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_THAT(req->body, HasSubstr("main()//1 500\n"));
}

TEST_F(AgentTest, TombThenFreshSlot) {
  {
    TestProbe p(path_);
    p.Begin(Query("t", 1));
    p.Finish(Profile1(10));
  }
  ASSERT_TRUE(TakeProfile());
  {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(Query("t", 1)), "Korvane-Error: 206 Buffer already full\n\n");
  }
  clock_.Advance(31s);
  TestProbe p(path_);
  EXPECT_EQ(p.Begin(Query("t", 1)), "Korvane-Response: continue=false&first_sample=true\n");
  p.Finish(Profile1(10));
  ASSERT_TRUE(TakeProfile());
}

TEST_F(AgentTest, ExpiryAndBlacklist) {
  const std::string refused = "Korvane-Error: 204 Impossible to acquire profile\n\n";
  struct Case {
    std::string name, query;
  };
  std::string noExpiry = "agentIds=agent-1&profileSlot=n";
  noExpiry += "&signature=" + key_.Sign(noExpiry) + "&aggreg_samples=2";
  const Case cases[] = {{"past", Query("p", 2, -1)}, {"missing", noExpiry}};
  for (const auto& c : cases) {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(c.query), refused) << c.name;
  }
  EXPECT_EQ(agent_->slots()->size(), 0u);
  EXPECT_EQ(agent_->Errors.size(), 2u);

  // A slot that expires while its profile is unfinished is removed and its
  // aggregation cancelled.
  const std::string q = Query("e", 2, 2);
  {
    TestProbe p(path_);
    EXPECT_THAT(p.Begin(q), StartsWith("Korvane-Response: continue=true"));
    p.Finish(Profile1(10));
  }
  EXPECT_EQ(agent_->slots()->size(), 1u);
  clock_.Advance(3s);
  EXPECT_EQ(agent_->slots()->size(), 0u);

  // A blacklisted key is refused until its query expires.
  const std::string b = Query("b", 2);
  const std::string key =
      b.substr(b.find("signature=") + 10, b.find("&aggreg") - b.find("signature=") - 10);
  agent_->slots()->Blacklist(key, std::to_string(kNow + 5), b.substr(0, b.find("&signature=")));
  {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(b), refused);
  }
  clock_.Advance(6s);
  TestProbe p(path_);
  EXPECT_THAT(p.Begin(b), StartsWith("Korvane-Response: continue=true"));
  p.Finish(Profile1(10));
}

// Sub-profiles are named by the peer: one signed query may hold only so many
// slots open at once, while other queries are not held up.
TEST_F(AgentTest, OneQueryOpensBoundedSlots) {
  const std::string q = Query("subs", 2);
  auto sub = [&](size_t i) { return q + "&sub_profile=p:" + std::to_string(i); };
  for (size_t i = 0; i < kMaxSlotsPerSignature; ++i) {
    TestProbe p(path_);
    ASSERT_THAT(p.Begin(sub(i)), StartsWith("Korvane-Response: continue=true")) << i;
    p.Finish(Profile1(1));
  }
  EXPECT_EQ(agent_->slots()->size(), kMaxSlotsPerSignature);
  {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(sub(kMaxSlotsPerSignature)),
              "Korvane-Error: 204 Impossible to acquire profile\n\n");
  }
  EXPECT_THAT(log_.text(), HasSubstr("128 profiles of this query are open already"));
  {
    TestProbe p(path_);
    EXPECT_THAT(p.Begin(Query("other", 2)), StartsWith("Korvane-Response: continue=true"));
    p.Finish(Profile1(1));
  }
  // A slot that completes makes room.
  {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(sub(0)), "Korvane-Response: continue=false\n");
    p.Finish(Profile1(1));
  }
  ASSERT_TRUE(TakeProfile());  // handled: the token leaves the count
  TestProbe p(path_);
  EXPECT_THAT(p.Begin(sub(kMaxSlotsPerSignature)), StartsWith("Korvane-Response: continue=true"));
  p.Finish(Profile1(1));
}

// The key's parts are unsigned and kept with the slot, its timer and its
// marks: past their bounds they are refused before a slot is made, while the
// extension's sub-profiles and signatures padded with line breaks up to the
// bound are taken.
TEST_F(AgentTest, SlotKeysPastTheirBoundsAreRefused) {
  const std::string q = Query("long", 2);
  const size_t at = q.find("&signature=") + 11;
  const std::string sig = q.substr(at, q.find("&aggreg") - at);
  auto withSignature = [&](size_t bytes) {
    std::string breaks;
    for (size_t i = sig.size(); i < bytes; ++i) breaks += "%0A";  // skipped by the check
    return q.substr(0, at) + sig + breaks + q.substr(at + sig.size());
  };
  const struct {
    std::string name, query, refusal;
  } cases[] = {
      {"top sub-profile", q + "&sub_profile=:Ab3dE5gH9", ""},
      {"nested sub-profile", q + "&sub_profile=Ab3dE5gH9:zY8xW7vU6", ""},
      {"sub-profile at the bound", q + "&sub_profile=" + std::string(kMaxSubProfileBytes, 's'), ""},
      {"sub-profile past it", q + "&sub_profile=" + std::string(kMaxSubProfileBytes + 1, 's'),
       "'sub_profile' may hold at most 255 bytes, this one 256"},
      {"long sub-profile", q + "&sub_profile=" + std::string(100000, 's'),
       "'sub_profile' may hold at most 255 bytes, this one 100000"},
      {"signature at the bound", withSignature(kMaxSignatureBytes), ""},
      {"signature past it", withSignature(kMaxSignatureBytes + 1),
       "'signature' may hold at most 511 bytes, this one 512"},
  };
  size_t open = 0;
  for (const auto& c : cases) {
    log_.Clear();
    TestProbe p(path_);
    if (c.refusal.empty()) {
      EXPECT_THAT(p.Begin(c.query), StartsWith("Korvane-Response: continue=true")) << c.name;
      p.Finish(Profile1(1));
      ++open;
    } else {
      EXPECT_EQ(p.Begin(c.query), "Korvane-Error: 204 Impossible to acquire profile\n\n") << c.name;
      EXPECT_THAT(log_.text(), HasSubstr("] Error while acquiring profile: " + c.refusal + "\n"))
          << c.name;
    }
    EXPECT_EQ(agent_->slots()->size(), open) << c.name;
  }
}

// A signed query leaves at most so many tombs: past them its oldest goes
// first, and its late samples open a slot again; other queries keep theirs.
TEST_F(AgentTest, TombsOfOneQueryAreBounded) {
  const std::string other = Query("other-tomb", 1);
  const std::string q = Query("tombs", 1);
  auto sub = [&](size_t i) { return q + "&sub_profile=p:" + std::to_string(i); };
  for (size_t i = 0; i <= kMaxTombsPerSignature + 1; ++i) {
    TestProbe p(path_);
    const std::string query = i == 0 ? other : sub(i - 1);
    ASSERT_EQ(p.Begin(query), "Korvane-Response: continue=false&first_sample=true\n") << i;
    p.Finish(Profile1(1));
    ASSERT_TRUE(TakeProfile()) << i;
  }
  EXPECT_EQ(agent_->slots()->tombs(), kMaxTombsPerSignature + 1);
  EXPECT_THAT(log_.text(), HasSubstr("WARNING: Tomb of a finished profile dropped before its end, "
                                     "the oldest: 128 per signed query are kept at most\n"));
  const std::string late = "Korvane-Error: 206 Buffer already full\n\n";
  for (const auto& still : {other, sub(1), sub(kMaxTombsPerSignature)}) {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(still), late) << still;
  }
  TestProbe p(path_);
  EXPECT_EQ(p.Begin(sub(0)), "Korvane-Response: continue=false&first_sample=true\n");
  p.Finish(Profile1(1));
  ASSERT_TRUE(TakeProfile());
}

// A sample that waited for the token of a one-sample profile finds it full:
// its key is marked erroneous for as long as the query that the slot's first
// sample verified lives, whatever expiry the waiting sample named.
TEST_F(AgentTest, AMarkLivesUntilTheVerifiedQueryExpires) {
  const struct {
    std::string name, expires;
  } cases[] = {{"unreadable", "soon"}, {"later", std::to_string(kNow + 86000)}};
  int64_t elapsed = 0;  // the fake clock's, in seconds
  for (const auto& c : cases) {
    const std::string q = Query("late-" + c.name, 1, elapsed + 60);
    const std::string expires = "expires=" + std::to_string(kNow + elapsed + 60);
    std::string waiting = q;
    waiting.replace(waiting.find(expires), expires.size(), "expires=" + c.expires);
    TestProbe first(path_);
    ASSERT_EQ(first.Begin(q), "Korvane-Response: continue=false&first_sample=true\n") << c.name;
    log_.Clear();
    std::string reply;
    TestProbe second(path_);
    std::thread t([&] { reply = second.Begin(waiting); });
    EXPECT_TRUE(log_.WaitFor("Acquiring lock on profile")) << c.name;
    first.Finish(Profile1(1));
    t.join();
    EXPECT_EQ(reply, "Korvane-Error: 206 Buffer already full\n\n") << c.name;
    ASSERT_TRUE(TakeProfile()) << c.name;
    EXPECT_EQ(agent_->slots()->tombs(), 1u) << c.name;
    EXPECT_EQ(agent_->slots()->size(), 1u) << c.name;  // the mark
    clock_.Advance(31s);
    {
      TestProbe p(path_);
      EXPECT_EQ(p.Begin(q), "Korvane-Error: 204 Impossible to acquire profile\n\n") << c.name;
      EXPECT_THAT(log_.text(), HasSubstr("This profile is marked as erroneous.")) << c.name;
    }
    clock_.Advance(28s);
    EXPECT_EQ(agent_->slots()->size(), 1u) << c.name;
    clock_.Advance(2s);
    EXPECT_EQ(agent_->slots()->size(), 0u) << c.name;
    elapsed += 61;
  }
}

// Other texts of one valid signature (its key number rewritten, bytes past the
// record, padding bits set, a line break inside) are the same signed query: at
// the query's bound none of them opens another slot.
TEST_F(AgentTest, RewrittenSignaturesOpenNoSlotPastTheQuerysBound) {
  const std::string q = Query("rewritten", 2);
  const size_t at = q.find("&signature=") + 11;
  const std::string sig = q.substr(at, q.find("&aggreg") - at);
  const std::string raw = *base64::Decode(sig, base64::Alphabet::kURL);
  auto withSignature = [&](const std::string& text, size_t sub) {
    return q.substr(0, at) + text + q.substr(at + sig.size()) +
           "&sub_profile=p:" + std::to_string(sub);
  };
  for (size_t i = 0; i < kMaxSlotsPerSignature; ++i) {
    TestProbe p(path_);
    ASSERT_THAT(p.Begin(withSignature(sig, i)), StartsWith("Korvane-Response: continue=true")) << i;
    p.Finish(Profile1(1));
  }
  std::string keyNumber = raw;
  keyNumber[2] = static_cast<char>(keyNumber[2] ^ 1);
  std::string paddingBits = sig;
  const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  paddingBits[98] = kAlphabet[(std::string_view(kAlphabet).find(sig[98]) | 3)];
  const struct {
    std::string name, text;
  } cases[] = {
      {"key number", base64::Encode(keyNumber, base64::Alphabet::kURL)},
      {"bytes past the record", base64::Encode(raw + "tail", base64::Alphabet::kURL)},
      {"padding bits", paddingBits},
      {"line break", sig.substr(0, 40) + "%0A" + sig.substr(40)},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.text, sig) << c.name;
    TestProbe p(path_);
    EXPECT_THAT(p.Begin(withSignature(c.text, kMaxSlotsPerSignature)),
                StartsWith("Korvane-Error: 20"))
        << c.name;
    (void)p.conn()->CloseWrite();
    p.Rest();
    EXPECT_EQ(agent_->slots()->size(), kMaxSlotsPerSignature) << c.name;
  }
}

// The probe's request goes out on a thread; once the agent has queued it for
// the busy slot, the fake clock moves by the lock wait. The reply comes back.
std::string AfterLockWait(testing::CapturedLog& log, FakeClock& clock, TestProbe& p,
                          const std::string& query) {
  log.Clear();
  std::string reply;
  std::thread probe([&] { reply = p.Begin(query); });
  EXPECT_TRUE(log.WaitFor("Acquiring lock on profile"));
  clock.Advance(1s);
  probe.join();
  return reply;
}

TEST_F(AgentTest, BusySlotAnswersBackoffOrInvalidSignature) {
  const std::string q = Query("busy", 3);
  TestProbe holder(path_);
  ASSERT_THAT(holder.Begin(q), StartsWith("Korvane-Response: continue=true"));
  // The holder keeps the slot's lock until its stream ends.
  std::string replies;
  for (int i = 0; i < 3; ++i) {
    TestProbe p(path_);
    replies += AfterLockWait(log_, clock_, p, q);
  }
  TestProbe bad(path_);
  // Same key (signature + sub-profile), other signed part: the signature
  // does not verify for it.
  std::string forged = q;
  forged.replace(forged.find("profile_title"), 13, "profile_titlf");
  replies += AfterLockWait(log_, clock_, bad, forged);
  EXPECT_EQ(replies,
            "Korvane-Error: 208 Profile Acquisition Timeout\nKorvane-Response: "
            "continue=true&progress=33&wait=1000\n\n"
            "Korvane-Error: 208 Profile Acquisition Timeout\nKorvane-Response: "
            "continue=true&progress=33&wait=2000\n\n"
            "Korvane-Error: 208 Profile Acquisition Timeout\nKorvane-Response: "
            "continue=true&progress=33&wait=4000\n\n"
            "Korvane-Error: 205 Invalid signature\n\n");
  holder.Finish(Profile1(1));
  TestProbe next(path_);
  EXPECT_EQ(next.Begin(q), "Korvane-Response: continue=true&progress=66&wait=4000\n");
  next.Finish(Profile1(1));
}

TEST_F(AgentTest, RefusedFirstSamplesLeaveNoSlot) {
  struct Case {
    std::string name, query, features, reply;
  };
  const Case cases[] = {
      {"bad signature", Query("r1", 2, 3600, "", false), "php", "Korvane-Error: 205 Signature '"},
      {"noop", Query("r2", 2), "php, noop", "Korvane-Response: continue=false\n"},
      {"not targeted", Query("r3", 2, 3600, "&x=1").replace(9, 7, "agent-9"), "php",
       "Korvane-Error: 204 Agents 'agent-1' are not targeted, 'agent-9' given\n"},
      {"cancelled", Query("r4", 0), "php", "Korvane-Error: 207 Cancelling as requested\n"},
  };
  for (const auto& c : cases) {
    TestProbe p(path_);
    EXPECT_THAT(p.Begin(c.query, c.features), StartsWith(c.reply)) << c.name;
    p.Rest();  // the agent has closed: the dialogue is over
    EXPECT_EQ(agent_->slots()->size(), 0u) << c.name;
  }
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(agent_->Upload.load(), 0);
}

TEST_F(AgentTest, BrokenStreamBreaksTheSlot) {
  const std::string q = Query("broken", 3);
  {
    TestProbe p(path_);
    p.Begin(q);
    p.Finish("this is not a profile\n");
  }
  auto err = agent_->Errors.ReceiveFor(10s);
  ASSERT_TRUE(err);
  EXPECT_THAT(log_.text(), HasSubstr("Profile data is truncated. Please check "));
  TestProbe p(path_);
  EXPECT_EQ(p.Begin(q), "Korvane-Error: 206 Broken probe pipe\n\n");
  EXPECT_TRUE(NothingPending());
}

// The wait group and the upload counter on every way a profile can end.
TEST_F(AgentTest, WaitGroupAndUploadOnEveryPath) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> samples;  // count asked, profile text
    bool uploaded;
  };
  const Case cases[] = {
      {"normal", {{2, Profile1(5)}, {2, Profile1(5)}}, true},
      {"cancel", {{2, Profile1(5)}, {0, ""}}, false},
      {"bad last sample", {{2, Profile1(5)}, {2, "garbage\n"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string q = "wg" + std::to_string(n++);
    const int64_t before = agent_->Upload.load();
    for (const auto& [count, text] : c.samples) {
      TestProbe p(path_);
      std::string reply = p.Begin(Query(q, count));
      if (text::HasPrefix(reply, "Korvane-Response")) p.Finish(text);
    }
    if (c.uploaded) {
      ASSERT_TRUE(TakeProfile()) << c.name;
    }
    EXPECT_TRUE(NothingPending()) << c.name;
    EXPECT_EQ(agent_->Upload.load(), before + (c.uploaded ? 1 : 0)) << c.name;
  }
}

TEST_F(AgentTest, TaggerFailureUploadsNothing) {
  TearDown();
  Start([](clientapp::SpecConfig& spec) { spec.Languages["php"]->Tags["bad"] = {"/(/"}; });
  TestProbe p(path_);
  p.Begin(Query("tag", 1));
  p.Finish(Profile1(5));
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(agent_->Upload.load(), 0);
  EXPECT_THAT(log_.text(), HasSubstr("Impossible to create a tagger from the configuration."));
}

// no_pruning and no_anon, seen in what is uploaded.
TEST_F(AgentTest, FeaturesShortenTheTransformerChain) {
  TearDown();
  Start([](clientapp::SpecConfig& spec) { spec.DefaultPrunerRatio = 1; });
  std::string text =
      "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1000000\n"
      "main()==>f?0=user 42//1 500000\n";
  for (int i = 0; i < 150; ++i) text += fmt::format("main()==>tiny{}//1 1\n", i);
  struct Case {
    std::string features;
    bool pruned, anonymised;
  };
  const Case cases[] = {
      {"php", true, true}, {"php, no_pruning", false, true}, {"php, no_anon", true, false}};
  int n = 0;
  for (const auto& c : cases) {
    TestProbe p(path_);
    p.Begin(Query("feat" + std::to_string(n++), 1), c.features);
    p.Finish(text);
    auto req = TakeProfile();
    ASSERT_TRUE(req) << c.features;
    EXPECT_EQ(req->body.find("tiny7//") == std::string::npos, c.pruned) << c.features;
    EXPECT_EQ(req->body.find("user 42") == std::string::npos, c.anonymised) << c.features;
    EXPECT_THAT(req->body, HasSubstr("main()==>f?0=user "));
  }
}

TEST_F(AgentTest, TraceDialogueAndItsCounters) {
  if (std::system("php -v > /dev/null 2>&1") == 0) {
    std::string script = PeerScript();
    FILE* p = popen(("php " + script + " " + path_ + " trace").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out,
              "LINE status: success=true&update_config=true\nLINE config-version: 7\n"
              "LINE sample-rate: 0.5\nLINE extended-sample-rate: 0\nLINE timespan-time-threshold: "
              "0\nLINE \n");
  }
  {
    TestProbe p(path_);
    p.Write("file-format: KorvaneApm\ncapabilities: noop\n\n");
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true"));
  }
  {
    TestProbe p(path_);
    p.Write("file-format: KorvaneApm\ntimestamp: 1\n\n");
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true"));
  }
  std::unique_lock lock(intake_->mu);
  ASSERT_GE(intake_->traces.size(), 2u);
  EXPECT_EQ(intake_->traces[intake_->traces.size() - 2],
            (std::vector<std::string>{"file-format: KorvaneApm", "capabilities: noop"}));
  const int counted = static_cast<int>(intake_->traces.size()) - 1;
  lock.unlock();
  // Datagrams of one client arrive in order: once a later sample's counter is
  // in, every trace counter is too.
  TestProbe p(path_);
  p.Begin(Query("mark", 1));
  p.Finish(Profile1(1));
  ASSERT_TRUE(TakeProfile());
  ASSERT_EQ(statsdServer_.WaitFor("profile_sample.create:1|c", 1), 1);
  // A noop trace only asks for the configuration: it is not counted.
  EXPECT_EQ(statsdServer_.Count("apm.trace:1|c"), counted);
}

TEST_F(AgentTest, ProfileQueryFailuresLoopOnOneConnection) {
  TestProbe p(path_);
  const std::string miss = "file-format: KorvaneApmRequestProfileQuery\nkey-page-id: none\n\n";
  std::string all;
  for (int i = 0; i < 10000; ++i) all += miss;
  all += "file-format: KorvaneApmRequestProfileQuery\nkey-page-id: good\n\n";
  std::thread writer([&] { p.Write(all); });
  std::string got;
  for (int i = 0; i < 10000; ++i) {
    got = p.Line();
    ASSERT_EQ(got, "status: success=false\n") << i;
    ASSERT_EQ(p.Line(), "\n");
  }
  EXPECT_EQ(p.Line(), "status: success=true\n");
  EXPECT_EQ(p.Line(), "korvane-query: q=1&signature=S\n");
  writer.join();
}

// After a miss the connection goes back to reading a payload: a trace is
// answered on the loop, and a profiling request crosses over to a worker.
TEST_F(AgentTest, AProfileQueryMissIsFollowedByAnyDialogue) {
  const std::string miss = "file-format: KorvaneApmRequestProfileQuery\nkey-page-id: none\n\n";
  {
    TestProbe p(path_);
    p.Write(miss);
    ASSERT_EQ(p.Line(), "status: success=false\n");
    ASSERT_EQ(p.Line(), "\n");
    p.Write("file-format: KorvaneApm\ncapabilities: after-miss\n\n");
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true&update_config=true\n"));
    std::lock_guard lock(intake_->mu);
    ASSERT_FALSE(intake_->traces.empty());
    EXPECT_EQ(intake_->traces.back(),
              (std::vector<std::string>{"file-format: KorvaneApm", "capabilities: after-miss"}));
  }
  {
    TestProbe p(path_);
    p.Write(miss);
    ASSERT_EQ(p.Line(), "status: success=false\n");
    ASSERT_EQ(p.Line(), "\n");
    EXPECT_EQ(p.Begin(Query("after-miss", 1)),
              "Korvane-Response: continue=false&first_sample=true\n");
    p.Finish(Profile1(7));
    PendingProfile profile = TakeProfile();
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->slot, "after-miss");
    EXPECT_THAT(profile->body, HasSubstr("main()//1 7\n"));
    profile.Done();
  }
  EXPECT_EQ(intake_->queries, 2);
  EXPECT_TRUE(NothingPending());
}

int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

const std::string kTrace = "file-format: KorvaneApm\ntimestamp: 1\n\n";

// Waits, a minute at most, until the agent counts n connections in service.
// A loop counts a connection once it has taken it off the listener's queue:
// another loop may meanwhile have taken and answered those dialled after it.
bool inServiceReaches(const Agent& agent, int64_t n) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (agent.InService() < n) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether the agent has closed c, or sent anything on it.
bool heardFromAgent(const net::Conn& c) {
  pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Connections that never send a byte hold no thread and never delay a probe.
TEST_F(AgentTest, IdleConnectionsCostNoThreadAndDelayNoProbe) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.loops = 1; });
  const int64_t before = threadCount();
  std::vector<std::unique_ptr<net::Conn>> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = net::Dial("unix", path_, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.status().message();
    idle.push_back(std::move(*c));
  }
  // One loop accepts in order: once this probe has its answer, every idle one is in.
  TestProbe p(path_);
  p.Write(kTrace);
  EXPECT_THAT(p.Rest(), StartsWith("status: success=true"));
  EXPECT_GE(agent_->InService(), 200);
  EXPECT_LT(threadCount() - before, 10);
  idle.clear();
}

// Payloads are served whole however they arrive: in pieces, or larger than
// what a loop reads ahead (that one goes on on a worker).
TEST_F(AgentTest, PayloadsInPiecesAndLargePayloadsAreServed) {
  const std::string longLine = "uri: /" + std::string(200 << 10, 'u');
  const std::vector<std::vector<std::string>> cases = {
      {"file-format: Korvane", "Apm\ntimestamp: 2\n", "\n"},
      {"file-format: KorvaneApm\n" + longLine + "\n", "timestamp: 3\n\n"},
  };
  for (const auto& pieces : cases) {
    TestProbe p(path_);
    for (const auto& piece : pieces) p.Write(piece);
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true")) << pieces[0].substr(0, 40);
  }
  std::lock_guard lock(intake_->mu);
  ASSERT_GE(intake_->traces.size(), 2u);
  EXPECT_EQ(intake_->traces[0],
            (std::vector<std::string>{"file-format: KorvaneApm", "timestamp: 2"}));
  EXPECT_EQ(intake_->traces[1],
            (std::vector<std::string>{"file-format: KorvaneApm", longLine, "timestamp: 3"}));
}

// A connection whose payload does not come within its deadline is cut, and
// the failed read is reported as on a worker.
TEST_F(AgentTest, PayloadThatNeverComesIsCutAtTheDeadline) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.connDeadline = 200ms; });
  TestProbe p(path_);
  p.Write("file-format: KorvaneApm\n");
  EXPECT_EQ(p.Rest(), "");
  EXPECT_TRUE(log_.WaitFor("ERROR: Error while reading payload: i/o timeout\n")) << log_.text();
}

// At the bound, the connection that has waited longest for its payload makes
// room for a new one; with none that waits (every one waits for the agent),
// the new one is refused. Each episode is logged when it starts and when it
// ends.
TEST_F(AgentTest, ConnectionBoundClosesTheLongestWaitingThenRefuses) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.maxConnections = 3;
    o.loops = 1;
  });
  {
    std::vector<std::unique_ptr<TestProbe>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<TestProbe>(path_));
    TestProbe p(path_);
    p.Write(kTrace);
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true"));
    EXPECT_EQ(waiting[0]->Rest(), "") << "the first to connect made room";
    EXPECT_TRUE(log_.WaitFor(
        "WARNING: Too many connections: the limit of 3 (max-connections) is reached."));
    EXPECT_TRUE(log_.WaitFor(
        "INFO: Back under the limit of 3 connections: 1 waiting connections were closed and 0 "
        "refused\n"))
        << log_.text();
  }
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.maxConnections = 3;
    o.loops = 1;
    o.workers = 1;
  });
  // Three profiling dialogues whose replies are being built: the first one's
  // job is held on the one worker, the others wait behind it.
  LogGate gate(*log_.logger(), "] Handling request");
  std::vector<std::unique_ptr<TestProbe>> busy;
  for (int i = 0; i < 3; ++i) {
    log_.Clear();
    busy.push_back(std::make_unique<TestProbe>(path_));
    busy.back()->Request(Query("busy" + std::to_string(i), 2));
    ASSERT_TRUE(log_.WaitFor("] Lock already acquired on our behalf profile")) << i;
  }
  ASSERT_TRUE(gate.WaitHeld());
  TestProbe refused(path_);
  (void)refused.conn()->Write(kTrace);
  EXPECT_EQ(refused.Rest(), "");
  gate.Open();
  for (auto& b : busy) ASSERT_THAT(b->Answer(), StartsWith("Korvane-Response: continue="));
  busy[0]->Finish(Profile1(1));
  EXPECT_TRUE(log_.WaitFor(
      "INFO: Back under the limit of 3 connections: 0 waiting connections were closed and 1 "
      "refused\n"))
      << log_.text();
  for (int i = 1; i < 3; ++i) busy[i]->Finish(Profile1(1));
}

// At the bound with no connection waiting for its request, one that waits for
// its peer or for a busy slot makes room, and past those the profile stream
// whose peer has been silent longest (a stream between two lines waits for
// the profiled request within the hour): honest dialogues are answered beside
// streams that never send a byte. The lost profile is told once.
TEST_F(AgentTest, AtTheBoundWaitersGoFirstThenTheStreamSilentLongest) {
  const std::string last = "Korvane-Response: continue=false&first_sample=true\n";
  auto trace = [](TestProbe& p) {
    p.Write(kTrace);
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true"));
  };
  auto profile = [&](TestProbe& p) {
    ASSERT_EQ(p.Begin(Query("newcomer", 1)), last);
    p.Finish(Profile1(9));
  };
  struct Case {
    std::string name;
    bool waiter;  // the third connection waits for the second one's slot
    std::function<void(TestProbe&)> newcomer;
    size_t closed;  // of the three, the one the agent closes
    std::set<std::string> profiles;
  };
  const std::vector<Case> cases = {
      {"trace beside silent streams", false, trace, 1, {"silent0", "silent2"}},
      {"profile beside silent streams", false, profile, 1, {"silent0", "silent2", "newcomer"}},
      {"a busy slot's waiter goes before any stream", true, trace, 2, {"silent0", "silent1"}},
  };
  for (const Case& c : cases) {
    TearDown();
    Start(nullptr, [](AgentOptions& o) {
      o.maxConnections = 3;
      o.loops = 1;
      o.lockWait = 1h;
    });
    std::vector<std::unique_ptr<TestProbe>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<TestProbe>(path_));
      if (i == 2 && c.waiter) {
        log_.Clear();
        open.back()->Request(Query("silent1", 1));
        ASSERT_TRUE(log_.WaitFor("] Acquiring lock on profile")) << c.name;
      } else {
        ASSERT_EQ(open.back()->Begin(Query("silent" + std::to_string(i), 1)), last) << c.name;
      }
    }
    // The first stream sends whole lines: the second is the one silent longest.
    open[0]->Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\n");
    log_.Clear();
    {
      TestProbe p(path_);
      c.newcomer(p);
    }
    EXPECT_EQ(open[c.closed]->Rest(), "") << c.name << ": closed without a word";
    EXPECT_EQ(log_.Count("Closing the profile stream whose PHP side has been silent longest"),
              c.waiter ? 0u : 1u)
        << c.name << log_.text();
    EXPECT_EQ(log_.Count("Error while reading graph from probe"), 0u) << c.name;
    for (size_t i = 0; i < open.size(); ++i) {
      if (i != c.closed) open[i]->Finish(i == 0 ? "main()//1 10\n" : Profile1(12));
    }
    std::set<std::string> got;
    for (size_t i = 0; i < c.profiles.size(); ++i) {
      auto req = TakeProfile();
      ASSERT_TRUE(req) << c.name;
      got.insert(req->slot);
    }
    EXPECT_EQ(got, c.profiles) << c.name;
    EXPECT_TRUE(NothingPending()) << c.name << ": the closed stream's profile is gone";
  }
}

// Waiters are named alike in no two loops: here each loop has taken as many
// connections when its waiter comes (its own numbering would name both alike),
// the later waiter's lock wait ends first, and then the slot is released. The
// other waiter is handed the slot; the one whose wait ended gets the back-off.
TEST_F(AgentTest, TwoLoopsWaitingOnOneSlotKeepTheirOwnPlaces) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.loops = 2;
    o.lockWait = 1h;  // on the fake clock; the loops' own deadline stays far
  });
  // Holds whichever loop answers it: the other loop takes what comes next.
  auto hold = [&](const std::string& name) {
    auto p = std::make_unique<TestProbe>(path_);
    p->Write("file-format: KorvaneApm\nx-hold: " + name + "\n\n");
    EXPECT_TRUE(intake_->WaitHeld(name)) << name;
    return p;
  };
  auto let = [&](const std::string& name, TestProbe& p) {
    intake_->Release(name);
    EXPECT_THAT(p.Rest(), StartsWith("status: success=true")) << name;
  };
  const std::string q = Query("two", 3, 7200);  // outlives the clock's moves
  auto a = hold("a1");                          // loop A: its 1st connection
  TestProbe holder(path_);                      // loop B: 1st
  ASSERT_THAT(holder.Begin(q), StartsWith("Korvane-Response: continue=true"));
  auto b = hold("b2");  // loop B: 2nd
  let("a1", *a);
  {
    TestProbe filler(path_);  // loop A: 2nd
    filler.Write(kTrace);
    EXPECT_THAT(filler.Rest(), StartsWith("status: success=true"));
  }
  TestProbe x(path_);  // loop A: 3rd, and first in the slot's queue
  std::string xReply, yReply;
  log_.Clear();
  std::thread tx([&] { xReply = x.Begin(q); });
  ASSERT_TRUE(log_.WaitFor("] Acquiring lock on profile"));
  auto a2 = hold("a4");  // loop A: 4th
  let("b2", *b);
  TestProbe y(path_);  // loop B: 3rd
  log_.Clear();
  std::thread ty([&] { yReply = y.Begin(q); });
  ASSERT_TRUE(log_.WaitFor("] Acquiring lock on profile"));
  // Both waits end; only loop B acts on it while loop A is held.
  clock_.Advance(1h);
  ty.join();
  EXPECT_EQ(yReply,
            "Korvane-Error: 208 Profile Acquisition Timeout\nKorvane-Response: "
            "continue=true&progress=33&wait=1000\n\n");
  holder.Finish(Profile1(1));
  let("a4", *a2);
  tx.join();
  ASSERT_EQ(xReply, "Korvane-Response: continue=true&progress=66&wait=1000\n");
  EndOfThree(x, q);
}

// A dialogue queued for a busy slot is handed the slot when its holder
// finishes: no clock moves, nothing waits for the lock wait's end.
TEST_F(AgentTest, ReleasedSlotGoesToTheWaiter) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.lockWait = 1h; });
  const std::string q = Query("handed", 3);
  TestProbe holder(path_);
  ASSERT_THAT(holder.Begin(q), StartsWith("Korvane-Response: continue=true"));
  log_.Clear();
  TestProbe waiter(path_);
  std::string reply;
  std::thread t([&] { reply = waiter.Begin(q); });
  ASSERT_TRUE(log_.WaitFor("Acquiring lock on profile"));
  holder.Finish(Profile1(1));
  t.join();
  EXPECT_EQ(reply, "Korvane-Response: continue=true&progress=66&wait=0\n");
  EndOfThree(waiter, q);
}

// Warms the agent up (every loop runs once a dialogue is answered), then
// gives the process's threads.
int64_t threadsOnceServing(const std::string& path) {
  TestProbe p(path);
  p.Write(kTrace);
  EXPECT_THAT(p.Rest(), StartsWith("status: success=true"));
  return threadCount();
}

// Peers that send request lines past any read-ahead and then stop hold a
// descriptor and their bytes, never a thread: beside 200 of them a signed
// profile and a trace are answered while they are still open.
TEST_F(AgentTest, SlowOversizedRequestsHoldNoThread) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.loops = 2;
    o.workers = 2;
    // However slow the machine, the peers' silence outlasts no deadline here:
    // what is looked at is what they hold, not when they are closed.
    o.payloadTimeout = 1h;
  });
  const int64_t before = threadsOnceServing(path_);
  std::string lines = "file-format: KorvaneApm\n";
  while (lines.size() < (70 << 10)) lines += "x-filler: " + std::string(100, 'y') + "\n";
  std::vector<std::unique_ptr<net::Conn>> hostile;
  for (int i = 0; i < 200; ++i) {
    auto c = net::Dial("unix", path_, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(c.ok()) << c.status().message();
    (*c)->SetDeadline(std::chrono::steady_clock::now() + 60s);
    // In two pieces, and the blank line that would end them never comes.
    ASSERT_TRUE((*c)->Write(lines.substr(0, 100)).ok());
    ASSERT_TRUE((*c)->Write(lines.substr(100)).ok());
    hostile.push_back(std::move(*c));
  }
  TestProbe p(path_);
  ASSERT_EQ(p.Begin(Query("beside", 1)), "Korvane-Response: continue=false&first_sample=true\n");
  p.Finish(Profile1(70));
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_THAT(req->body, HasSubstr("main()//1 70\n"));
  TestProbe t(path_);
  t.Write(kTrace);
  EXPECT_THAT(t.Rest(), StartsWith("status: success=true"));
  // The count may still hold the trace's connection as it closes: each hostile
  // one is also looked at from its own side.
  EXPECT_TRUE(inServiceReaches(*agent_, 200)) << "in service: " << agent_->InService() << "\n"
                                              << log_.text();
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_FALSE(heardFromAgent(*hostile[i])) << "the agent closed or answered hostile " << i;
  }
  EXPECT_LE(threadCount() - before, 1);
}

// A stream that trickles holds no thread, and with one worker other profile
// dialogues are served meanwhile, their profiles made, while it goes on.
TEST_F(AgentTest, TricklingStreamHoldsNoThread) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.loops = 1;
    o.workers = 1;
    o.streamYield = 50ms;  // a quiet trickle gives its turn at parsing up soon
  });
  ASSERT_EQ(agent_->Workers(), 1);
  const int64_t before = threadsOnceServing(path_);
  TestProbe slow(path_);
  ASSERT_EQ(slow.Begin(Query("trickle", 1)),
            "Korvane-Response: continue=false&first_sample=true\n");
  const std::string text = Profile1(40);
  int others = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    slow.Write(text.substr(i, 1));
    if (i % 25 != 12) continue;
    EXPECT_LE(threadCount(), before) << "at byte " << i;
    TestProbe other(path_);
    ASSERT_EQ(other.Begin(Query("other" + std::to_string(i), 1)),
              "Korvane-Response: continue=false&first_sample=true\n");
    other.Finish(Profile1(static_cast<int64_t>(i)));
    auto req = TakeProfile();
    ASSERT_TRUE(req) << "at byte " << i << log_.text();
    EXPECT_THAT(req->body, HasSubstr(fmt::format("main()//1 {}\n", i)));
    ++others;
  }
  EXPECT_GE(others, 2);
  slow.Finish("");
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_THAT(req->body, HasSubstr("main()//1 40\n"));
}

// Open profiles that wait for their next sample hold their graphs only.
TEST_F(AgentTest, ManyOpenSlotsHoldNoThread) {
  const int64_t before = threadsOnceServing(path_);
  for (int query = 0; query < 3; ++query) {
    const std::string q = Query("open" + std::to_string(query), 2);
    for (int sub = 0; sub < 100; ++sub) {
      TestProbe p(path_);
      ASSERT_THAT(p.Begin(q + "&sub_profile=p:" + std::to_string(sub)),
                  StartsWith("Korvane-Response: continue=true"));
      p.Finish(Profile1(1));
    }
  }
  EXPECT_EQ(agent_->slots()->size(), 300u);
  EXPECT_LE(threadCount(), 64);
  EXPECT_LE(threadCount() - before, 1);
}

// At the bound, a connection waiting for its request makes room whichever loop
// holds it: with several loops, a trace is answered every time.
TEST_F(AgentTest, BoundClosesWaitingConnectionsOfAnyLoop) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.maxConnections = 8;
    o.loops = 4;
  });
  std::vector<std::unique_ptr<net::Conn>> idle;
  for (int round = 0; round < 50; ++round) {
    idle.clear();
    for (int i = 0; i < 8; ++i) {
      auto c = net::Dial("unix", path_, std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(c.ok()) << c.status().message();
      idle.push_back(std::move(*c));
    }
    TestProbe t(path_);
    (void)t.conn()->Write(kTrace);
    ASSERT_THAT(t.Rest(), StartsWith("status: success=true")) << "round " << round << log_.text();
  }
  idle.clear();
  EXPECT_EQ(log_.Count("Connection refused: too many connections"), 0u) << log_.text();
}

// Each phase that waits for the peer has its deadline; a profile stream
// between lines waits for the profiled request within the connection's.
TEST_F(AgentTest, PhaseDeadlines) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.payloadTimeout = 300ms;
    o.blockTimeout = 300ms;
    o.writeTimeout = 300ms;
    o.lockWait = 300ms;  // the slot timers' clock never moves here
  });
  // Started first, it outlasts every deadline below between two lines.
  TestProbe between(path_);
  ASSERT_EQ(between.Begin(Query("between", 1)),
            "Korvane-Response: continue=false&first_sample=true\n");
  between.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\n");

  struct Case {
    std::string name;
    std::function<void(TestProbe&)> start;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"request lines stop",
       [](TestProbe& p) { p.Write("file-format: KorvaneApm\nuri: /a\n"); },
       {"ERROR: Error while reading payload: i/o timeout\n"}},
      {"size block stops",
       [&](TestProbe& p) {
         p.Request(Query("block", 2), "korvane_yml");
         EXPECT_THAT(p.Line(), HasSubstr("korvane_yml=true"));
         p.Write("Korvane-Yaml-Size: 10\n12345");
       },
       {"ERROR: [.korvane.yml] Error while reading data: i/o timeout\n",
        "] Error while reading graph from probe. i/o timeout\n"}},
      {"slot busy all along",
       [&](TestProbe& p) { p.Request(Query("between", 1)); },
       {"] Cannot acquire lock on profile"}},
      {"profile line left unfinished",
       [&](TestProbe& p) {
         ASSERT_THAT(p.Begin(Query("cut", 2)), StartsWith("Korvane-Response: continue=true"));
         p.Write("file-format: KorvaneProbe\ncost-dim");
       },
       {"] Error while reading graph from probe. i/o timeout\n"}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    TestProbe p(path_);
    c.start(p);
    p.Rest();  // the agent closes it
    for (const auto& line : c.logged) EXPECT_TRUE(log_.WaitFor(line)) << c.name << log_.text();
  }
  // A sample cut by its deadline breaks its profile.
  for (const char* slot : {"block", "cut"}) {
    TestProbe p(path_);
    EXPECT_EQ(p.Begin(Query(slot, 2)), "Korvane-Error: 206 Broken probe pipe\n\n") << slot;
  }
  between.Finish("main()//1 5\n");
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_THAT(req->body, HasSubstr("main()//1 5\n"));
}

// A probe that sends its request, its size block and its profile in one go,
// before it reads a byte: the bytes after the block are the profile's first.
TEST_F(AgentTest, BytesSentAheadOfTheReplyBelongToTheirPlace) {
  TestProbe p(path_);
  p.Write("Korvane-Query: " + Query("ahead", 1) +
          "\nKorvane-Probe: php-8.2, php, korvane_yml\n\nKorvane-Yaml-Size: 2\n{}" + Profile1(7));
  ASSERT_TRUE(p.conn()->CloseWrite().ok());
  EXPECT_THAT(p.Line(), StartsWith("Korvane-Response: continue=false&korvane_yml=true"));
  p.Rest();
  auto req = TakeProfile();
  ASSERT_TRUE(req) << log_.text();
  EXPECT_EQ(req->yamlDotFile, "{}");
  EXPECT_THAT(req->body, HasSubstr("main()==>f//1 3\n"));
}

// A peer that never reads its reply holds its connection only until the write
// deadline: the dialogue is closed unfinished, its profile is cut, and the
// query's later samples are refused.
TEST_F(AgentTest, PeerThatNeverReadsItsReplyIsClosedAtTheWriteDeadline) {
  TearDown();
  // A header section far larger than what the sockets between them hold.
  Start(
      [](clientapp::SpecConfig& spec) {
        auto& functions = spec.Languages["php"]->InstrumentedFunctions;
        for (int i = 0; i < 20000; ++i) functions[fmt::format("fn{:05}_{:x<120}", i, "")] = "1";
      },
      [](AgentOptions& o) { o.writeTimeout = 200ms; });
  const std::string q = Query("deaf", 2);
  TestProbe p(path_);
  p.Request(q);
  ASSERT_TRUE(log_.WaitFor("ERROR: Error while writing to probe: i/o timeout\n")) << log_.text();
  const std::string got = p.Rest();  // what was sent before the agent gave up
  EXPECT_THAT(got.substr(0, 40), StartsWith("Korvane-Response: continue=true"));
  EXPECT_LT(got.size(), size_t{20000} * 128);
  EXPECT_FALSE(text::HasSuffix(got, "\n\n")) << "the header section is cut";
  EXPECT_TRUE(log_.WaitFor("] Error while reading graph from probe. i/o timeout\n")) << log_.text();
  TestProbe next(path_);
  EXPECT_EQ(next.Begin(q), "Korvane-Error: 206 Broken probe pipe\n\n");
}

// Profile streams never hold more unparsed bytes than the budget plus a
// window per worker, however many arrive at once, and each profile is whole.
TEST_F(AgentTest, StreamBytesStayWithinTheBudget) {
  constexpr size_t kLimit = 1 << 20;
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.workers = 2;
    o.profileBufferLimit = kLimit;
  });
  const int kStreams = 6;
  std::vector<std::string> texts;
  for (int s = 0; s < kStreams; ++s) {
    std::string text = "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1\n";
    for (int i = 0; text.size() < (3u << 20); ++i) {
      text += fmt::format("main()==>s{}f{}//1 {}\n", s, i, i + 1);
    }
    texts.push_back(std::move(text));
  }
  std::vector<std::unique_ptr<TestProbe>> probes;
  for (int s = 0; s < kStreams; ++s) {
    probes.push_back(std::make_unique<TestProbe>(path_));
    ASSERT_THAT(probes.back()->Begin(Query("big" + std::to_string(s), 1), "php, no_pruning"),
                StartsWith("Korvane-Response: continue=false"));
  }
  std::vector<std::thread> writers;
  for (int s = 0; s < kStreams; ++s) {
    writers.emplace_back([&, s] { probes[s]->Finish(texts[s]); });
  }
  for (auto& w : writers) w.join();
  std::map<std::string, std::string> bodies;
  for (int s = 0; s < kStreams; ++s) {
    auto req = TakeProfile();
    ASSERT_TRUE(req) << s;
    bodies[req->slot] = req->body;
  }
  for (int s = 0; s < kStreams; ++s) {
    const std::string& text = texts[s];
    const std::string& body = bodies["big" + std::to_string(s)];
    // Its first and last calls, and as many call lines as it sent.
    EXPECT_THAT(body, HasSubstr(fmt::format("main()==>s{}f0//1 1\n", s))) << s;
    EXPECT_THAT(body, HasSubstr(text.substr(text.rfind("main()==>")))) << s;
    EXPECT_EQ(std::count(body.begin(), body.end(), '>'), std::count(text.begin(), text.end(), '>'))
        << s;
  }
  EXPECT_LE(agent_->StreamBytesHighWater(), kLimit + 2 * kStreamWindow);
  EXPECT_GE(agent_->StreamBytesHighWater(), kLimit) << "the budget was reached";
}

// Unfinished lines stay counted in the budget. A peer that stops in the
// middle of a line it made the agent hold past the budget loses its profile
// once another profile needs the parsing, which goes on whole: held bytes
// never pass the budget and, per worker, a window and a line.
TEST_F(AgentTest, StreamStoppedMidLinePastTheBudgetGivesWay) {
  constexpr size_t kLimit = 1 << 20, kLine = 3 << 20;
  // Whatever a loop's turn at reading holds: a stream whose last bytes end a
  // turn still hears its peer's silence, rather than keep the only worker
  // until the deadline of its unfinished line.
  for (const size_t turn : {AgentOptions().streamTurn, size_t{1}}) {
    SCOPED_TRACE(fmt::format("turns of {} bytes", turn));
    TearDown();
    log_.Clear();
    Start(nullptr, [turn](AgentOptions& o) {
      o.loops = 1;
      o.workers = 1;
      o.profileBufferLimit = kLimit;
      o.streamYield = 50ms;  // a quiet peer gives its turn at parsing up soon
      o.streamTurn = turn;
    });
    TestProbe stopped(path_);
    ASSERT_EQ(stopped.Begin(Query("stopped", 1)),
              "Korvane-Response: continue=false&first_sample=true\n");
    stopped.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()==>" +
                  std::string(kLine, 'n'));
    TestProbe other(path_);
    ASSERT_EQ(other.Begin(Query("other", 1)),
              "Korvane-Response: continue=false&first_sample=true\n");
    other.Finish(Profile1(64));
    auto req = TakeProfile();
    ASSERT_TRUE(req) << log_.text();
    EXPECT_EQ(req->slot, "other");
    EXPECT_THAT(req->body, HasSubstr("main()//1 64\n"));
    EXPECT_TRUE(
        log_.WaitFor("] Error while reading graph from probe. It stopped in the middle of a "
                     "line while the agent held all the profile data it may "
                     "(profile-buffer-limit)\n"))
        << log_.text();
    req = PendingProfile();
    stopped.Finish("//1 1\n");
    EXPECT_TRUE(NothingPending()) << "no profile comes of the stopped stream";
    EXPECT_LE(agent_->StreamBytesHighWater(), kLimit + kStreamWindow + kLine);
    EXPECT_GT(agent_->StreamBytesHighWater(), kLine) << "the unfinished line was counted";
  }
}

// However a profile ends (finished, cut in its size blocks at their deadline,
// closed in its size blocks or its stream to make room at the connection
// bound, broken by its stream, cancelled by its probe, refused), its project
// files and their charges leave the agent's bound at once: the bytes held
// return to zero, and the next profile's file finds the room it needs.
TEST_F(AgentTest, EveryEndOfAProfileGivesItsFilesBack) {
  constexpr size_t kLimit = 1 << 20;
  TearDown();
  Start(nullptr, [](AgentOptions& o) {
    o.loops = 1;
    o.maxConnections = 1;
    o.profileBufferLimit = kLimit;  // also the bound on the files held
    o.blockTimeout = 300ms;
  });
  const std::string yaml = "# " + std::string(300 << 10, 'y') + "\n";
  const std::string lock(300 << 10, 'l');
  const std::string config = "# " + std::string(200 << 10, 'c') + "\n";
  std::string gz;
  io::StringWriter gzw(&gz);
  ASSERT_TRUE(http::Gzip(config, 6, &gzw).ok());
  const std::string withConfig = "&config_yml=" + urlquery::QueryEscape(base64::Encode(gz));
  const std::string files = testing::YamlBlock(yaml) + testing::LockBlock(lock);
  // The lock file stops a third of the way: the .korvane.yml is whole.
  const std::string cutFiles = files.substr(0, files.size() - lock.size() + lock.size() / 3);
  // The first of two samples, its files sent; the agent holds them (and the
  // part of a block it reads) once the .korvane.yml is in.
  auto begin = [&](TestProbe& p, const std::string& slot, const std::string& sent) {
    log_.Clear();
    p.Request(Query(slot, 2, 3600, withConfig), "php, korvane_yml, composer_lock");
    EXPECT_THAT(p.Reply(), HasSubstr("korvane_yml=true&composer_lock=true")) << slot;
    p.Write(sent);
    EXPECT_TRUE(log_.WaitFor(fmt::format("[.korvane.yml] Successfully read {} bytes", yaml.size())))
        << slot;
    EXPECT_GE(agent_->HeldBytesNow(), config.size() + yaml.size()) << slot;
  };
  // The profile's second sample, asking for `count` samples: its reply (a
  // last sample is sent too).
  auto second = [&](const std::string& slot, int count) {
    TestProbe last(path_);
    const std::string reply = last.Begin(Query(slot, count, 3600, withConfig));
    if (reply == "Korvane-Response: continue=false\n") last.Finish(Profile1(1));
    return reply;
  };
  auto newcomer = [&] {
    TestProbe t(path_);
    t.Write(kTrace);
    EXPECT_THAT(t.Rest(), StartsWith("status: success=true"));
  };
  struct Case {
    std::string name;
    const std::string* sent;  // the size blocks of a first sample; none: refused
    bool stream;              // the header section is read: the stream comes next
    std::function<void(TestProbe&, const std::string&)> end;
    // Cancelled, the slot stays until its query expires, and so do the few
    // fields of its query that it keeps.
    bool stays = true;
  };
  const std::vector<Case> cases = {
      {"finished", &files, true,
       [&](TestProbe& p, const std::string& slot) {
         p.Finish(Profile1(1));
         ASSERT_EQ(second(slot, 2), "Korvane-Response: continue=false\n");
         auto req = TakeProfile();
         ASSERT_TRUE(req);
         EXPECT_EQ(req->yamlRequest, config);
         EXPECT_EQ(req->yamlDotFile, yaml);
         EXPECT_EQ(req->composerLock, lock);
       },
       false},
      {"cut in its size blocks at their deadline", &cutFiles, false,
       [&](TestProbe& p, const std::string&) { EXPECT_EQ(p.Rest(), ""); }},
      {"closed in its size blocks to make room", &cutFiles, false,
       [&](TestProbe& p, const std::string&) {
         newcomer();
         EXPECT_EQ(p.Rest(), "");
       }},
      {"closed in its silent stream to make room", &files, true,
       [&](TestProbe& p, const std::string&) {
         p.Write("file-format: KorvaneProbe\n");
         newcomer();
         EXPECT_EQ(p.Rest(), "");
       }},
      {"broken by its stream", &files, true,
       [&](TestProbe& p, const std::string&) {
         while (agent_->Errors.ReceiveFor(0s)) {
         }  // the earlier cases' errors
         p.Finish("this is not a profile\n");
         EXPECT_TRUE(agent_->Errors.ReceiveFor(10s));  // offered once the slot is broken
       }},
      {"cancelled by its probe", &files, true,
       [&](TestProbe& p, const std::string& slot) {
         p.Finish(Profile1(1));
         EXPECT_EQ(second(slot, 0), "Korvane-Error: 207 Cancelling as requested\n\n");
       }},
      {"refused", nullptr, false,
       [&](TestProbe& p, const std::string& slot) {
         p.Request(Query(slot, 2, 3600, withConfig, false) + "&pad=" + std::string(200 << 10, 'p'),
                   "php, korvane_yml, composer_lock");
         EXPECT_THAT(p.Rest(), StartsWith("Korvane-Error: 205 Signature "));
       },
       false},
  };
  // What each slot that stays keeps: their queries differ in one character.
  size_t fields = 0, stayed = 0;
  for (const Case& c : cases) {
    {
      const std::string slot = "files-" + std::to_string(&c - cases.data());
      TestProbe p(path_);
      if (c.sent) begin(p, slot, *c.sent);
      if (c.stream) p.HeaderSection();
      c.end(p, slot);
    }
    if (c.stays && fields == 0) {
      fields = agent_->HeldBytesNow();
      EXPECT_GT(fields, 0u) << c.name;
      EXPECT_LT(fields, 1024u) << c.name;
    }
    stayed += c.stays;
    EXPECT_EQ(agent_->HeldBytesNow(), stayed * fields) << c.name;
  }
  // Had any of them kept its files, this one would be left out.
  const std::string large = "# " + std::string(kLimit * 2 / 3, 'L') + "\n";
  TestProbe p(path_);
  p.Request(Query("after", 1), "php, korvane_yml");
  EXPECT_THAT(p.Reply(), HasSubstr("korvane_yml=true"));
  p.Write(testing::YamlBlock(large));
  p.HeaderSection();
  p.Finish(Profile1(1));
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->yamlDotFile, large);
  EXPECT_EQ(agent_->HeldBytesNow(), stayed * fields);
  EXPECT_EQ(log_.Count("Skipping the file"), 0u) << log_.text();
}

// The request a profiler dialogue keeps takes its place in the bound on
// request lines and project files for as long as the dialogue lasts: at the
// bound a new one is refused, its connection closed. Pairs the agent does not
// read take nothing.
TEST_F(AgentTest, ParsedRequestsTakeTheirPlaceInTheBound) {
  constexpr size_t kLimit = 2 << 20;
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.profileBufferLimit = kLimit; });
  std::string pairs;
  for (int i = 0; i < 300000; ++i) pairs += "&a=";
  const std::string value(900 << 10, 'u');
  const std::string kept = "&userId=" + value;
  // Each stays in its size blocks, its request kept.
  auto hold = [&](TestProbe& p, const std::string& slot, const std::string& tail) {
    p.Request(Query(slot, 1) + tail, "php, korvane_yml");
    return p.Reply();
  };
  TestProbe many(path_);
  EXPECT_THAT(hold(many, "many", pairs), HasSubstr("korvane_yml=true"));
  // Its slot keeps the few fields of its query.
  const size_t base = agent_->HeldBytesNow();
  EXPECT_LE(base, 1024u);
  TestProbe first(path_);
  EXPECT_THAT(hold(first, "first", kept), HasSubstr("korvane_yml=true"));
  // The request, and the value its slot keeps.
  const size_t one = agent_->HeldBytesNow() - base;
  EXPECT_GE(one, 2 * value.size() - kFreeRequestBytes);
  EXPECT_LE(one, 2 * value.size() + (4 << 10) - kFreeRequestBytes);
  {
    TestProbe second(path_);
    // Closed before the whole line is sent, unanswered.
    (void)static_cast<testing::PhpSide&>(second).Request(Query("second", 1) + kept,
                                                         "php-8.2, php, korvane_yml");
    EXPECT_EQ(second.Rest(), "");
  }
  EXPECT_EQ(log_.Count("ERROR: Error while reading payload: payload too large: the request lines "
                       "and project files the agent holds would pass 2 MiB"),
            1u)
      << log_.text();
  EXPECT_EQ(agent_->HeldBytesNow(), base + one);
  // Those held go on whole.
  for (TestProbe* p : {&many, &first}) {
    ASSERT_TRUE(p->SendAskedBlocks().ok());
    ASSERT_TRUE(p->HeaderSection());
    p->Finish(Profile1(1));
    EXPECT_TRUE(TakeProfile());
  }
}

// A configuration built from project files stays with its profile and takes
// several times the size of its text: it is charged to the same bound for as
// long as the profile keeps it. One that finds no room there is left out with
// its files, the profile going on with the spec's configuration; an honest
// profile beside it keeps its own whole.
TEST_F(AgentTest, ParsedConfigurationsTakeTheirPlaceInTheBound) {
  constexpr size_t kLimit = 2 << 20;
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.profileBufferLimit = kLimit; });
  // Each metric names a function whose first argument the probe sends.
  std::string yaml = "metrics:\n";
  for (int i = 0; i < 1500; ++i) {
    yaml += fmt::format(
        "  m{0}:\n    matching_calls:\n      php:\n        - callee: {{selector: \"=fn{0}\", "
        "argument: {{\"1\": \"^x\"}}}}\n",
        i);
  }
  // Its reply, then the header section's lines.
  auto first = [&](TestProbe& p, const std::string& slot, int samples) {
    p.Request(Query(slot, samples), "php, korvane_yml");
    EXPECT_THAT(p.Reply(), HasSubstr("korvane_yml=true")) << slot;
    p.Write(testing::YamlBlock(yaml));
    std::string section;
    for (std::string line = p.Line(); !line.empty() && line != "\n"; line = p.Line()) {
      section += line;
    }
    return section;
  };
  TestProbe honest(path_);
  EXPECT_THAT(first(honest, "honest", 2), HasSubstr("Korvane-Fn-Args: fn1499 1\n"));
  const size_t held = agent_->HeldBytesNow();
  EXPECT_GT(held, 4 * yaml.size());  // the text and what it became
  EXPECT_LT(held, kLimit - yaml.size());
  {
    TestProbe peer(path_);
    EXPECT_THAT(first(peer, "peer", 1), Not(HasSubstr("Korvane-Fn-Args: fn")));
    // Its slot keeps the few fields of its query until its upload.
    EXPECT_GE(agent_->HeldBytesNow(), held);
    EXPECT_LE(agent_->HeldBytesNow(), held + 1024);
    peer.Finish(Profile1(1));
    auto req = TakeProfile();
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->yamlDotFile.empty());
    EXPECT_EQ(agent_->HeldBytesNow(), held);
  }
  const std::string said = log_.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      said, m,
      std::regex(fmt::format(
          "ERROR: \\[[0-9a-f]{{3}}\\] Skipping the project configuration \\({} bytes of YAML, "
          "([0-9]+) bytes once parsed\\): the request lines and project files the agent holds "
          "would pass 2 MiB\n",
          yaml.size()))))
      << said;
  // As the honest one's, held besides its text and the few fields of its query.
  const size_t parsed = std::stoul(m[1]);
  EXPECT_LE(parsed, held - yaml.size());
  EXPECT_GE(parsed + 1024, held - yaml.size());
  honest.Finish(Profile1(1));
  {
    TestProbe last(path_);
    EXPECT_EQ(last.Begin(Query("honest", 2)), "Korvane-Response: continue=false\n");
    last.Finish(Profile1(1));
  }
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->yamlDotFile, yaml);
  EXPECT_EQ(agent_->HeldBytesNow(), 0u);
}

// What a slot keeps of its query stays for as long as the slot (a day at
// most), and the fields after the signature are the peer's to set: it takes
// its place in the bound on request lines and project files until the
// profile is handed to its upload. A first sample that finds no room is
// refused; an honest profile fits beside. Agent ids are kept as sent, and
// the empty ones name no agent in the upload.
TEST_F(AgentTest, WhatASlotKeepsOfItsQueryTakesItsPlaceInTheBound) {
  constexpr size_t kLimit = 2 << 20;
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.profileBufferLimit = kLimit; });
  agentIds_ = "agent-1" + std::string(100 << 10, ',');
  const std::string userID(700 << 10, 'u');
  const std::string tail = "&userId=" + userID;
  // The agent ids, the signed part that holds them, the user id.
  const size_t kept = 2 * agentIds_.size() + userID.size();
  {
    TestProbe waiting(path_);
    EXPECT_THAT(waiting.Begin(Query("waiting", 2) + tail), HasSubstr("continue=true"));
    waiting.Finish(Profile1(1));
  }
  const size_t held = agent_->HeldBytesNow();
  EXPECT_GE(held, kept);
  EXPECT_LE(held, kept + 1024);
  {
    TestProbe refused(path_);
    EXPECT_EQ(refused.Begin(Query("refused", 2) + tail),
              "Korvane-Error: 204 Impossible to acquire profile\n\n");
  }
  EXPECT_TRUE(std::regex_search(
      log_.text(),
      std::regex("ERROR: \\[[0-9a-f]{3}\\] Error while acquiring profile: the profile would keep "
                 "[0-9]{6,7} bytes of its query: the request lines and project files the agent "
                 "holds would pass 2 MiB\n")))
      << log_.text().substr(0, 4096);
  EXPECT_EQ(agent_->HeldBytesNow(), held);
  EXPECT_EQ(agent_->slots()->size(), 1u);  // the refused slot went
  {
    TestProbe honest(path_);
    agentIds_ = "agent-1";
    EXPECT_EQ(honest.Begin(Query("honest", 1)),
              "Korvane-Response: continue=false&first_sample=true\n");
    honest.Finish(Profile1(1));
    ASSERT_TRUE(TakeProfile());
  }
  EXPECT_EQ(agent_->HeldBytesNow(), held);
  agentIds_ = "agent-1" + std::string(100 << 10, ',');
  {
    TestProbe last(path_);
    EXPECT_EQ(last.Begin(Query("waiting", 2)), "Korvane-Response: continue=false\n");
    last.Finish(Profile1(1));
  }
  auto req = TakeProfile();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->userID, userID);
  EXPECT_EQ(req->agentIds, agentIds_);
  const http::AgentIDs ids = req->ServerIDs();
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), std::vector<std::string>{"agent-1"});
  EXPECT_EQ(agent_->HeldBytesNow(), 0u);
}

// The graphs of profiles that wait for their PHP side, bounded together at
// two limits of 8 MiB. One worker lets one graph grow at a time: the others
// wait, each once its permit went to the next.
class WaitingGraphsTest : public AgentTest {
 protected:
  static constexpr size_t kGraphLimit = 8 << 20;
  static constexpr const char* kDropped =
      "] Profile dropped: the graphs of the profiles waiting for their PHP side would pass 16 MiB "
      "in memory (2 x profile-graph-limit), those of its query hold the most and it waited "
      "longest of them\n";

  void SetUp() override {
    Start(nullptr, [](AgentOptions& o) {
      o.loops = 1;
      o.workers = 1;
      o.profileGraphLimit = kGraphLimit;
      o.streamYield = 50ms;  // a quiet stream gives its turn up soon
    });
  }

  // Every line a new call: a first sample's graph of 100 KiB of text takes
  // about 4.4 MB, so three fit in the bound.
  static std::string NewCalls(int k, size_t size = 100 << 10) {
    std::string text = "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1\n";
    for (int i = 0; text.size() < size; ++i) {
      text += fmt::format("main()==>s{}f{}//1 1\n", k, i);
    }
    return text;
  }

  // A first sample of 2 begins; the dialogue's tag, from the log of its reply.
  std::string BeginFirst(TestProbe& p, const std::string& query) {
    const size_t before = log_.text().size();
    EXPECT_THAT(p.Begin(query), StartsWith("Korvane-Response: continue=true")) << query;
    std::smatch m;
    const std::string text = log_.text().substr(before);
    EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(\[(\w+)\] Reading graph data)")));
    return m.size() > 1 ? m[1].str() : "";
  }

  // A first sample of 2 whose graph has been built, and the dialogue's tag.
  std::string FirstSample(const std::string& query, const std::string& text) {
    TestProbe p(path_);
    const std::string tag = BeginFirst(p, query);
    p.Finish(text);
    EXPECT_TRUE(log_.WaitFor("[" + tag + "] The profile takes ")) << tag;
    return tag;
  }

  // The second samples of first samples made by NewCalls(k): those of the
  // dropped profiles are refused as a broken profile's, the others complete.
  // The sub-profiles completed.
  std::set<std::string> SecondSamples(const std::vector<std::string>& queries,
                                      const std::set<size_t>& dropped) {
    std::set<std::string> completed;
    for (size_t k = 0; k < queries.size(); ++k) {
      TestProbe p(path_);
      const std::string reply = p.Begin(queries[k]);
      if (dropped.contains(k)) {
        EXPECT_EQ(reply, "Korvane-Error: 206 Broken probe pipe\n\n") << k;
        continue;
      }
      EXPECT_EQ(reply, "Korvane-Response: continue=false\n") << k;
      if (reply != "Korvane-Response: continue=false\n") continue;
      p.Finish(Profile1(1));
      auto req = TakeProfile();
      EXPECT_TRUE(req) << k;
      if (!req) continue;
      EXPECT_THAT(req->body, HasSubstr(fmt::format("main()==>s{}f0//1 1\n", k))) << k;
      EXPECT_THAT(req->body, HasSubstr("main()//2 2\n")) << k;
      completed.insert(req->subProfile);
    }
    return completed;
  }
};

// Past the bound, room is made from the query whose graphs hold the most, the
// one that waited longest first: within one query, the graphs that waited
// longest make room (dropped, logged, later samples refused). Those that fit
// complete.
TEST_F(WaitingGraphsTest, AreBoundedTogether) {
  const std::string q = Query("waiting", 2);
  std::vector<std::string> subs;
  for (int k = 0; k < 6; ++k) subs.push_back(q + "&sub_profile=p:" + std::to_string(k));
  std::vector<std::string> tags;
  // The first stops between two lines and stays open, quiet.
  TestProbe quiet(path_);
  tags.push_back(BeginFirst(quiet, subs[0]));
  quiet.Write(NewCalls(0));
  for (int k = 1; k < 6; ++k) tags.push_back(FirstSample(subs[k], NewCalls(k)));
  // Five graphs waited: the two that waited longest made room, the quiet
  // stream's first.
  for (int k : {0, 1}) EXPECT_TRUE(log_.WaitFor("ERROR: [" + tags[k] + kDropped)) << k;
  EXPECT_EQ(log_.Count(kDropped), 2u) << log_.text();
  log_.Clear();
  quiet.Finish("main()==>end//1 1\n");
  EXPECT_EQ(log_.Count("ERROR"), 0u) << "its end is dropped quietly: " << log_.text();
  EXPECT_LE(agent_->WaitingGraphBytesHighWater(), 2 * kGraphLimit);
  EXPECT_GT(agent_->WaitingGraphBytesHighWater(), kGraphLimit) << "the bound was reached";
  EXPECT_EQ(SecondSamples(subs, {0, 1}), (std::set<std::string>{"p:2", "p:3", "p:4", "p:5"}));
}

// A peer that sends first samples of new call names under a signed query of
// its own, after an honest profile sent the first of its two samples: the
// peer's graphs make room for its own, and the honest profile, though it
// waited longest, completes.
TEST_F(WaitingGraphsTest, APeersQueryMakesRoomBeforeOthers) {
  const std::string honest = Query("honest", 2);
  const std::string honestTag = FirstSample(honest, Profile1(7));
  const std::string peer = Query("peer", 2);
  std::vector<std::string> subs, tags;
  for (int k = 0; k < 5; ++k) {
    subs.push_back(peer + "&sub_profile=p:" + std::to_string(k));
    tags.push_back(FirstSample(subs[k], NewCalls(k)));
  }
  // The fifth's bytes made room for the fourth's graph; the honest second
  // sample's, for the fifth's.
  LastSample(honest, "main()//2 8\n");
  for (int k : {0, 1}) EXPECT_TRUE(log_.WaitFor("ERROR: [" + tags[k] + kDropped)) << k;
  EXPECT_EQ(log_.Count(kDropped), 2u) << log_.text();
  EXPECT_EQ(log_.Count("[" + honestTag + "] Profile dropped"), 0u);
  EXPECT_LE(agent_->WaitingGraphBytesHighWater(), 2 * kGraphLimit);
  EXPECT_EQ(SecondSamples(subs, {0, 1}), (std::set<std::string>{"p:2", "p:3", "p:4"}));
}

// Each sub-profile of a peer's query sent under another text of its one
// signature (line breaks, the last character's unused bits, bytes past the
// record): its graphs still wait as one query's, whose first makes room, and
// an honest profile whose graph is larger than any one of them completes.
TEST_F(WaitingGraphsTest, EveryTextOfASignatureIsOneQuery) {
  const std::string honest = Query("honest", 2);
  const std::string honestTag = FirstSample(honest, NewCalls(9));
  const std::string peer = Query("peer", 2);
  const size_t at = peer.find("&signature=") + 11;
  const std::string sig = peer.substr(at, peer.find("&aggreg") - at);
  const std::string raw = *base64::Decode(sig, base64::Alphabet::kURL);
  const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string paddingBits = sig;
  paddingBits[98] = kAlphabet[(std::string_view(kAlphabet).find(sig[98]) | 3)];
  const std::string texts[] = {
      sig,
      sig.substr(0, 40) + "%0A" + sig.substr(40),
      sig.substr(0, 60) + "%0D%0A" + sig.substr(60),
      sig.substr(0, 80) + "%0D" + sig.substr(80),
      sig + "%0A",
      paddingBits,
      base64::Encode(raw + "tail", base64::Alphabet::kURL),
  };
  // Seven graphs of about 2.2 MB: six wait beside the honest one's 4.4 MB.
  std::vector<std::string> subs, tags;
  for (const std::string& text : texts) {
    const size_t k = subs.size();
    ASSERT_TRUE(k == 0 || text != sig) << k;
    subs.push_back(peer.substr(0, at) + text + peer.substr(at + sig.size()) +
                   "&sub_profile=p:" + std::to_string(k));
    tags.push_back(FirstSample(subs[k], NewCalls(static_cast<int>(k), 60 << 10)));
  }
  LastSample(honest, "main()//2 2\n");
  EXPECT_TRUE(log_.WaitFor("ERROR: [" + tags[0] + kDropped));
  EXPECT_EQ(log_.Count(kDropped), 1u) << log_.text();
  EXPECT_EQ(log_.Count("[" + honestTag + "] Profile dropped"), 0u);
  EXPECT_EQ(SecondSamples(subs, {0}),
            (std::set<std::string>{"p:1", "p:2", "p:3", "p:4", "p:5", "p:6"}));
}

TEST_F(AgentTest, EnvironmentThresholdsReachTheIntake) {
  EXPECT_EQ(traces_, 0);
  EXPECT_EQ(window_, 0s);
  TearDown();
  setenv("KORVANE_APM_TIME_THRESHOLD", "5", 1);
  setenv("KORVANE_APM_TRACES_THRESHOLD", "x", 1);
  Start();
  unsetenv("KORVANE_APM_TIME_THRESHOLD");
  unsetenv("KORVANE_APM_TRACES_THRESHOLD");
  EXPECT_EQ(window_, 5s);
  EXPECT_EQ(traces_, 0);
  // The intake's profile checker sees open slots with their credentials.
  TestProbe p(path_);
  p.Write("Korvane-Auth: id1:tok1\n");
  agentIds_ = "id1";
  ASSERT_THAT(p.Begin(Query("cred", 2)), StartsWith("Korvane-Response: continue=true"));
  EXPECT_TRUE(checker_("id1", "tok1"));
  EXPECT_FALSE(checker_("id1", "tok2"));
  p.Finish(Profile1(1));
  EXPECT_FALSE(NewAgent({}, nullptr, {}, nullptr, log_.logger()));
}

TEST(AgentListen, StaleSocketLiveAgentRegularFileAndTcp) {
  testing::CapturedLog log;
  char tmpl[] = "/tmp/kvnlistenXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto spec = std::make_shared<clientapp::SpecConfig>();
  auto make = [&] { return NewAgent({"a"}, spec, {}, nullptr, log.logger()); };

  // A stale socket file: bound, never listened on.
  const std::string stale = dir + "/stale.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(fd);
  }
  auto a = make();
  ASSERT_TRUE(a->Listen(Source("unix://" + stale)).ok());
  struct stat st {};
  ASSERT_EQ(stat(stale.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(a->APM);  // the process's trace intake, its queues for the program to drain
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // A live agent keeps its socket.
  auto b = make();
  Status live = b->Listen(Source("unix://" + stale));
  EXPECT_EQ(live.message(),
            "Socket '" + stale +
                "' already exists and a process is already listening on it. Aborting.\n");

  // A regular file is never removed.
  const std::string file = dir + "/file";
  std::ofstream(file) << "keep me";
  Status reg = b->Listen(Source("unix://" + file));
  EXPECT_FALSE(reg.ok());
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");

  // The socket is named with the folder it cannot be made in.
  for (const auto& [folder, what] :
       {std::pair<std::string, std::string>{dir + "/none", "does not exist"},
        {file, "is not a folder"}}) {
    const std::string where = "unix://" + folder + "/a.sock";
    EXPECT_EQ(b->Listen(Source(where)).message(),
              "Error while trying to listen for connections on '" + where + "': its folder " +
                  folder + " " + what + "\n");
  }

  auto t = make();
  ASSERT_TRUE(t->Listen(Source("tcp://:0")).ok());
  EXPECT_THAT(t->Addr(), ::testing::AnyOf(StartsWith("127.0.0.1:"), StartsWith("[::1]:")));
  EXPECT_THAT(t->Addr(), Not(::testing::EndsWith(":0")));
  (void)a->Close();
  (void)t->Close();
  std::filesystem::remove_all(dir);
}

TEST_F(AgentTest, CloseWaitsForAnInFlightSample) {
  TestProbe p(path_);
  ASSERT_THAT(p.Begin(Query("close", 1)), StartsWith("Korvane-Response: continue=false"));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)agent_->Close();
    closed = true;
  });
  // Close cannot end while the sample's connection is in service.
  for (int i = 0; i < 1000 && agent_->InService() != 1; ++i) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  p.Finish(Profile1(3));
  closer.join();
  accept_.join();
  ASSERT_TRUE(TakeProfile());
  // The socket's path is gone: a dial fails at once, whatever its deadline.
  auto gone = net::Dial("unix", path_);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.status().message(), HasSubstr("No such file")) << gone.status().message();
  agent_.reset();
}

// A profile that completes after Close is still handed to the program.
TEST_F(AgentTest, DrainTakesProfilesUntilNonePending) {
  std::vector<std::string> slots;
  std::thread probes([&] {
    for (int i = 0; i < 3; ++i) {
      TestProbe p(path_);
      p.Begin(Query("drain" + std::to_string(i), 1));
      p.Finish(Profile1(i + 1));
    }
  });
  probes.join();
  (void)agent_->Close();
  accept_.join();
  agent_->DrainProfiles([&](std::unique_ptr<http::ProfileRequest> r) { slots.push_back(r->slot); });
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_TRUE(agent_->ProfilesWG.WaitFor(0ms));
  agent_.reset();
}

// Close gives the dialogues under way the drain time, then cuts the rest: a
// profile still streaming when it ends is lost, its peer sees the end of the
// connection, and Close returns.
TEST_F(AgentTest, DialogueStillRunningAtTheDrainsEndIsCut) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.drainTimeout = 100ms; });
  TestProbe p(path_);
  ASSERT_EQ(p.Begin(Query("late", 1)), "Korvane-Response: continue=false&first_sample=true\n");
  // The profiled request is still running: a part of its profile is sent.
  p.Write("file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 5\n");
  (void)agent_->Close();
  accept_.join();
  EXPECT_THAT(log_.text(),
              HasSubstr("WARNING: Closing connections still in service after the drain time\n"));
  EXPECT_THAT(log_.text(),
              HasSubstr("] Error while reading graph from probe. the agent is shutting down\n"));
  EXPECT_EQ(p.Rest(), "");
  EXPECT_FALSE(agent_->Profiles.TryReceive()) << "a cut profile is not uploaded";
  EXPECT_TRUE(agent_->ProfilesWG.WaitFor(0ms));
  agent_.reset();
}

// A program that takes no profile never parks a worker: past the upload
// queue's room each finished profile is dropped and logged, while every
// other dialogue is still answered, and the count of profiles in flight
// stays exact.
TEST_F(AgentTest, AFullUploadQueueHoldsNoWorker) {
  TearDown();
  Start(nullptr, [](AgentOptions& o) { o.workers = 1; });
  const size_t room = agent_->Profiles.capacity();
  for (size_t i = 0; i <= room; ++i) {
    TestProbe p(path_);
    ASSERT_EQ(p.Begin(Query("full" + std::to_string(i), 1)),
              "Korvane-Response: continue=false&first_sample=true\n")
        << i;
    p.Finish(Profile1(static_cast<int64_t>(i) + 1));
  }
  ASSERT_TRUE(
      log_.WaitFor("] Profile dropped: 100 finished profiles already wait for their upload", 60s));
  // Answered on the loop, and through the one worker (reply, header section).
  {
    TestProbe t(path_);
    t.Write(kTrace);
    EXPECT_THAT(t.Rest(), StartsWith("status: success=true"));
  }
  {
    TestProbe p(path_);
    ASSERT_EQ(p.Begin(Query("beside", 2)),
              "Korvane-Response: continue=true&progress=50&wait=0&first_sample=true\n");
    p.Finish(Profile1(1));
  }
  EXPECT_EQ(log_.Count("] Profile dropped: "), 1u);
  EXPECT_EQ(agent_->Profiles.size(), room);
  EXPECT_EQ(agent_->Upload.load(), static_cast<int64_t>(room));
  for (size_t i = 0; i < room; ++i) {
    auto req = TakeProfile();
    ASSERT_TRUE(req) << i;
    EXPECT_EQ(req->slot, "full" + std::to_string(i));
  }
  EXPECT_TRUE(NothingPending());
}

// A job still under way when Close cuts its connection (the drain is over
// at once here) lets go of what its dialogue holds once it ends, though the
// loops have ended: the slot's token is released and the sample's slot, cut
// as a broken stream, is cancelled and tombed.
TEST_F(AgentTest, AJobCutAtShutdownLetsItsSlotGo) {
  struct Case {
    std::string name, held;  // the job, held where it logs this line
  };
  const Case cases[] = {
      {"reply", "] Handling request"},
      {"header section", "Configuration parsed from Korvane specs"},
  };
  for (const Case& c : cases) {
    TearDown();
    Start(nullptr, [](AgentOptions& o) {
      o.workers = 1;
      o.drainTimeout = 0s;
    });
    log_.Clear();
    LogGate gate(*log_.logger(), c.held);
    TestProbe p(path_);
    p.Request(Query("cut-" + c.name, 1));
    ASSERT_TRUE(gate.WaitHeld()) << c.name;
    (void)agent_->Close();
    accept_.join();  // every loop has ended
    gate.Open();
    EXPECT_TRUE(log_.WaitFor("] Releasing lock on profile", 60s)) << c.name << log_.text();
    EXPECT_EQ(agent_->slots()->size(), 0u) << c.name;
    EXPECT_EQ(agent_->slots()->tombs(), 1u) << c.name;
    EXPECT_TRUE(NothingPending()) << c.name;
    agent_.reset();
  }
}

// Many samples, cancels, expiry and traces at once on one slot: run under
// ThreadSanitizer in CI's thread build.
TEST_F(AgentTest, StressOneSlotWithCancelsExpiryAndTraces) {
  const std::string q = Query("stress", 50, 30);
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i) {
    ts.emplace_back([&, i] {
      TestProbe p(path_);
      if (i % 10 == 9) {
        p.Begin(Query("stress", 0, 30));
      } else if (i % 5 == 4) {
        p.Write("file-format: KorvaneApm\nkorvane-auth: agent-1:x\n\n");
        p.Rest();
      } else {
        std::string reply = p.Begin(q);
        if (text::HasPrefix(reply, "Korvane-Response")) p.Finish(Profile1(i));
      }
      ++answered;
    });
    if (i == 25) clock_.Advance(31s);
  }
  std::thread checker([&] {
    for (int i = 0; i < 200; ++i) (void)agent_->slots()->HasProfileByCredentials("agent-1", "x");
  });
  for (auto& t : ts) t.join();
  checker.join();
  EXPECT_EQ(answered.load(), 50);
  clock_.Advance(1h);
  while (agent_->Profiles.TryReceive()) {
  }
  EXPECT_TRUE(NothingPending());
}

}  // namespace
}  // namespace korvane::probe
