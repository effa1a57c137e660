// Copyright korvane authors.

// Local peers that provoke the agent's ERROR lines as fast as they like (the
// socket is open to every local process): a real agent on a unix socket with
// its real trace intake, its line limiter on the fake clock of its timers,
// which the tests move. Each kind of line is written at once, then the others
// of its second in one line once the second is over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "client/probe/agent.h"
#include "log/formatter.h"
#include "log/handler.h"
#include "testing/php_side.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LineFloodTest : public ::testing::Test {
 protected:
  void SetUp() override { start(log_.logger()); }
  void start(std::shared_ptr<log::Logger> logger) {
    auto spec = std::make_shared<clientapp::SpecConfig>();
    spec->Languages["php"] = std::make_shared<clientapp::LanguageConfig>();
    clientapp::PublicKeys keys;
    keys.Keys = {http::PublicKey{key_.PublicText(), "", "20991231"}};
    keys.FetchedAt = clock_.WallNow();
    keys.MaxAge = 1h;
    AgentOptions opts;
    opts.timers = &timers_;  // the agent's own line limiter runs on them
    opts.loops = 2;
    agent_ = NewAgent({"agent-1"}, spec, keys, nullptr, std::move(logger), opts);
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->Listen(Source("unix://" + path_)).ok());
    accept_ = std::thread([a = agent_] { a->Accept(); });
  }
  void TearDown() override { stop(); }

  void stop() {
    if (!agent_) return;
    (void)agent_->Close();
    accept_.join();
    // The profiles the peers finished wait for an upload nobody makes.
    agent_->DrainProfiles([](std::unique_ptr<http::ProfileRequest>) {});
    agent_.reset();
  }

  // A connection that sends bytes, ends its side and reads until the agent
  // closes it: what the agent answered. The agent is done with it then.
  std::string dialogue(std::string_view bytes) {
    testing::PhpSide p(path_, 60s);
    EXPECT_TRUE(p.dialed().ok()) << p.dialed().message();
    if (!bytes.empty()) {
      EXPECT_TRUE(p.Write(bytes).ok());
    }
    return p.Finish();
  }
  // A profile of one sample in one go: its request under a signed query of
  // its own slot, the size block of its .korvane.yml (the raw bytes; none
  // asked for when empty), its profile text.
  std::string profile(const std::string& slot, const std::string& block, const std::string& text) {
    const std::string part = fmt::format(
        "agentIds=agent-1&profileSlot={}&expires={}", slot,
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
                .count() +
            3600);
    return dialogue(fmt::format(
        "Korvane-Query: {}&signature={}&aggreg_samples=1\nKorvane-Probe: php-8.2, php{}\n\n{}{}",
        part, key_.Sign(part), block.empty() ? "" : ", korvane_yml", block, text));
  }
  size_t lines(std::string_view what) const { return testing::Occurrences(log_.text(), what); }
  size_t told(std::string_view what) const { return testing::Told(log_.text(), what); }

  signer::KeyPair key_;
  testing::TempDir dir_{"kvnflood"};
  std::string path_ = dir_.Join("agent.sock");
  FakeClock clock_;
  TimerService timers_{&clock_};
  // The daemon's log-level 3.
  testing::CapturedLog log_{"%level_name%: %message%\n", log::Severity::kInfo};
  std::shared_ptr<Agent> agent_;
  std::thread accept_;
};

TEST_F(LineFloodTest, ConnectionsWithoutARequestGiveOneLineASecond) {
  struct Case {
    std::string name, sent, line;
  } cases[] = {
      {"a line that is no request", "hello\n\n",
       "ERROR: Error while reading headers: unknown protocol"},
      {"closed at once", "", "ERROR: Error while reading payload: EOF"},
  };
  constexpr int kPeers = 50;
  for (const Case& c : cases) {
    for (int i = 0; i < kPeers; ++i) (void)dialogue(c.sent);
    EXPECT_EQ(lines(c.line), 1u) << c.name << "\n" << log_.text();
    clock_.Advance(999ms);
    EXPECT_EQ(lines(c.line), 1u) << c.name << ": the second is not over";
    clock_.Advance(1ms);
    EXPECT_THAT(log_.text(), HasSubstr(c.line + " (and 48 more in the last second)\n")) << c.name;
    EXPECT_EQ(lines(c.line), 2u) << c.name;
    // After a quiet second the next line goes at once, as it always read.
    clock_.Advance(1s);
    (void)dialogue(c.sent);
    EXPECT_EQ(lines(c.line), 3u) << c.name;
    EXPECT_THAT(log_.text(), ::testing::EndsWith(c.line + "\n")) << c.name;
    EXPECT_EQ(told(c.line), size_t{kPeers} + 1) << c.name;
  }
  // The peer's answer is as before.
  EXPECT_EQ(dialogue("hello\n\n"),
            "Korvane-Error: 203 Error while reading headers: unknown protocol\n\n");
}

TEST_F(LineFloodTest, TracesUnderBannedCredentialsGiveOneLineASecondForAllStrings) {
  apm::APM& apm = *agent_->APM;
  const WallTime until = clock_.WallNow() + 1h;
  const auto trace = [&](const std::string& credentials) {
    EXPECT_THAT(dialogue(testing::TraceMessage(credentials)),
                StartsWith("status: error=bucket+is+banned+until"))
        << credentials;
  };
  const std::string refused = "ERROR: Cannot add APM trace to bucket '";
  // One string the service refused, and strings made up and refused one by one.
  apm.banCredentials("bad:tok", until);
  for (int i = 0; i < 30; ++i) trace("bad:tok");
  for (int i = 0; i < 30; ++i) {
    const std::string made = fmt::format("made{}:tok", i);
    apm.banCredentials(made, until);
    trace(made);
  }
  EXPECT_EQ(lines(refused), 1u) << log_.text();
  EXPECT_EQ(lines("WARNING: Ban APM bucket '"), 1u);
  clock_.Advance(1s);
  const std::string text = log_.text();
  EXPECT_EQ(lines(refused), 2u) << text;
  const size_t last = text.find(refused + "made29:tok': bucket is banned until ");
  ASSERT_NE(last, std::string::npos) << text;
  EXPECT_THAT(text.substr(last, text.find('\n', last) - last),
              HasSubstr("targeted environment (and 58 more in the last second)"));
  EXPECT_EQ(told(refused), 60u);
  EXPECT_EQ(told("WARNING: Ban APM bucket '"), 31u);

  // What the second holds when the agent ends is told then.
  trace("bad:tok");
  trace("bad:tok");
  EXPECT_EQ(lines(refused), 2u);
  stop();
  EXPECT_EQ(lines(refused), 3u) << log_.text();
  EXPECT_EQ(told(refused), 62u);
}

// The values a peer chooses (its credentials' id, a size line, a profile's
// values, the names, selectors and directives of its project file) are cut
// in every line that quotes them, "abc…(700000 bytes)", whatever their
// length: no line a peer provokes passes a few hundred bytes, and the lines
// held within their second hold no long copy either.
TEST_F(LineFloodTest, LongValuesAreCutInEveryLine) {
  constexpr size_t kLong = 700000;
  // Project files are read in full: their values are shorter, not short.
  constexpr size_t kLongInFile = 100000;
  const auto cut = [](char c, size_t n, std::string_view before = "") {
    return std::string(before) + std::string(text::kCutValue - before.size(), c) + "\u2026(" +
           std::to_string(n) + " bytes)";
  };
  // The longest id the intake takes, and one past it, which it refuses.
  const std::string id(apm::kMaxCredentials - 4, 'i'), past(kLong, 'i');
  apm::APM& apm = *agent_->APM;
  apm.banCredentials(id + ":tok", clock_.WallNow() + 1h);
  const std::string profile1 = "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1\n";
  const auto yaml = [](const std::string& body) { return testing::YamlBlock(body); };
  const std::string name(kLongInFile, 'n'), caller = "=" + std::string(kLongInFile, 'c'),
                                            callee = "=" + std::string(kLongInFile, 'e'),
                                            pattern = "/(" + std::string(kLongInFile, 'p');
  const std::string project = fmt::format(
      "metrics:\n"
      "  - {{key: \"{}\", matching_calls: {{python: [{{callee: \"=f\"}}]}}}}\n"
      "  - {{key: \"{}x\", matching_calls: {{php: [{{caller: \"{}\", callee: \"{}\"}}]}}}}\n"
      "  - {{key: \"{}y\", matching_calls: {{php: [{{callee: \"{}\"}}]}}}}\n",
      name, name, caller, callee, name, pattern);

  struct Case {
    std::string name;
    std::function<void(int)> peer;  // its i-th event
    // Each line told: its start, and the cut value it holds.
    std::vector<std::pair<std::string, std::string>> told;
  } cases[] = {
      {"traces under a banned id",
       [&](int) {
         EXPECT_THAT(dialogue(testing::TraceMessage(id + ":tok")),
                     StartsWith("status: error=bucket+is+banned+until"));
       },
       {{"ERROR: Cannot add APM trace to bucket '" + cut('i', id.size()),
         ":tok': bucket is banned"},
        {"WARNING: Ban APM bucket '", cut('i', id.size()) + ":tok' until "}}},
      {"a size line of 4000 digits",
       [&](int i) {
         (void)profile(fmt::format("size{}", i),
                       "Korvane-Yaml-Size: " + std::string(4000, '9') + "\n", profile1);
       },
       {{"ERROR: [.korvane.yml] Error while extracting size: ",
         "invalid number \"" + cut('9', 4000) + "\": value out of range"}}},
      {"a profile's long value",
       [&](int i) {
         (void)profile(fmt::format("value{}", i), "",
                       profile1 + "main()==>f//1 " + std::string(kLong, 'x') + "\n");
       },
       {{"ERROR: Error while parsing line: ",
         "Graph.parseInt: parsing \"" + cut('x', kLong) + "\": invalid syntax"}}},
      {"a project file's long names and selectors",
       [&](int i) { (void)profile(fmt::format("names{}", i), yaml(project), profile1); },
       {{"WARNING: No matching calls definition found for ", cut('n', kLongInFile)},
        {"ERROR: No matching calls definition found for ", cut('n', kLongInFile)},
        {"WARNING: Encountered a [caller, callee] tagging rules",
         "[" + cut('c', kLongInFile + 1, "=") + ", " + cut('e', kLongInFile + 1, "=") + "] in " +
             cut('n', kLongInFile + 1)},
        {"ERROR: Error while processing tag patterns: ",
         cut('n', kLongInFile + 1) + " - " + cut('p', kLongInFile + 2, "/(") + ": "}}},
      {"a project file's long directive",
       [&](int i) {
         (void)profile(fmt::format("directive{}", i),
                       yaml("%YAML 1.2" + std::string(kLongInFile, 'v') + "\n---\n{}\n"), profile1);
       },
       {{"ERROR: yaml: ", "bad YAML version: 1.2vvvv"},
        {"] Error while parsing configuration (config_yml header and/or .korvane.yml) from "
         "probe, ignoring. yaml: ",
         "bad YAML version: 1.2vvvv"}}},
      // Last: the line of its kind that the banned id's case held is told by then.
      {"traces under an id past the length taken",
       [&](int) {
         EXPECT_THAT(dialogue(testing::TraceMessage(past + ":tok")),
                     StartsWith("status: error=Invalid+APM+payload"));
       },
       {{"ERROR: Cannot add APM trace to bucket '" + cut('i', kLong),
         ":tok': Invalid APM payload: 'korvane-auth' may hold at most 511 bytes, this one "
         "700004"}}},
  };
  constexpr int kPeers = 5;
  for (const Case& c : cases) {
    for (int i = 0; i < kPeers; ++i) c.peer(i);
    for (const auto& [start, value] : c.told) {
      ASSERT_TRUE(log_.WaitFor(start)) << c.name << ": " << start;
    }
    clock_.Advance(1s);  // the lines held are told
  }
  // What is still held is told at the agent's end.
  stop();
  const std::string log = log_.text();
  for (const Case& c : cases) {
    for (const auto& [start, value] : c.told) {
      size_t found = 0;
      for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_THAT(line, HasSubstr(value)) << c.name;
        EXPECT_THAT(line, HasSubstr(" bytes)")) << c.name;
        ++found;
      }
      EXPECT_GE(found, 1u) << c.name << ": " << start;
    }
  }
  // The longest line a peer's values may give: three values cut, and a
  // reason of the YAML or pattern reader cut as a whole text.
  constexpr size_t kLongestLine = 800;
  for (const std::string& line : text::Split(log, "\n")) {
    EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 300);
  }
  EXPECT_THAT(log, HasSubstr("more in the last second)")) << "held lines were told too";
}

// Whatever field of its request or trace a peer makes 1 MB long, and whatever
// site logs it, no line passes the bound of its level, and the log grows by
// at most a few KiB for the megabytes sent, at every log-level.
TEST_F(LineFloodTest, AMegabyteInAnyFieldGivesBoundedLinesAtEveryLevel) {
  const std::string mb(1000000, 'v'), digits(1000000, '9');
  const std::string profileText = "file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()//1 1\n";
  // A profiler's request whose query, once signed, has the fields given in
  // place of the usual ones; "signature", "Korvane-Auth" and "Korvane-Probe"
  // replace those lines.
  const auto request = [&](int n, std::map<std::string, std::string> fields) {
    std::map<std::string, std::string> q = {
        {"agentIds", "agent-1"},
        {"profileSlot", fmt::format("slot{}", n)},
        {"expires", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       clock_.WallNow().time_since_epoch())
                                       .count() +
                                   3600)},
        {"aggreg_samples", "1"}};
    std::string auth, probe = "php-8.2, php", signature;
    for (auto& [k, v] : fields) {
      if (k == "Korvane-Auth") {
        auth = v;
      } else if (k == "Korvane-Probe") {
        probe = v;
      } else if (k == "signature") {
        signature = v;
      } else {
        q[k] = v;
      }
    }
    std::string part;
    for (const auto& [k, v] : q) part += (part.empty() ? "" : "&") + k + "=" + v;
    if (signature.empty()) signature = key_.Sign(part);
    return fmt::format("Korvane-Query: {}&signature={}\n{}Korvane-Probe: {}\n\n{}", part, signature,
                       auth.empty() ? "" : "Korvane-Auth: " + auth + "\n", probe, profileText);
  };
  // A trace whose field (a "key: value" line) is the one given.
  const auto trace = [](std::map<std::string, std::string> fields) {
    std::map<std::string, std::string> t = {{"Korvane-Auth", "id:tok"},
                                            {"timestamp", "1700000000"},
                                            {"sample-rate", "1"},
                                            {"capabilities", "trace"},
                                            {"uri", "/a"}};
    for (auto& [k, v] : fields) t[k] = v;
    std::string m = "file-format: KorvaneApm\n";
    for (const auto& [k, v] : t) m += k + ": " + v + "\n";
    return m + "\n";
  };
  struct Case {
    std::string name;
    std::function<std::string(int)> sent;
  } cases[] = {
      {"expires, no number",
       [&](int n) {
         return request(n, {{"expires", mb}});
       }},
      {"agentIds",
       [&](int n) {
         return request(n, {{"agentIds", mb}});
       }},
      {"profileSlot",
       [&](int n) {
         return request(n, {{"profileSlot", mb + std::to_string(n)}});
       }},
      {"signature",
       [&](int n) {
         return request(n, {{"signature", mb + std::to_string(n)}});
       }},
      {"aggreg_samples",
       [&](int n) {
         return request(n, {{"aggreg_samples", mb}});
       }},
      {"collabToken",
       [&](int n) {
         return request(n, {{"collabToken", mb}});
       }},
      {"userId",
       [&](int n) {
         return request(n, {{"userId", mb}});
       }},
      {"profile_title",
       [&](int n) {
         return request(n, {{"profile_title", mb}});
       }},
      {"sub_profile",
       [&](int n) {
         return request(n, {{"sub_profile", mb}});
       }},
      // Refused as the cases before it are: last of them, it is the line
      // held for the second and told.
      {"expires, out of range",
       [&](int n) {
         return request(n, {{"expires", digits}});
       }},
      {"config_yml",
       [&](int n) {
         return request(n, {{"config_yml", mb}});
       }},
      {"a key of its own",
       [&](int n) {
         return request(n, {{"k" + mb, "v"}});
       }},
      {"Korvane-Auth id",
       [&](int n) {
         return request(n, {{"Korvane-Auth", mb + ":secret"}});
       }},
      {"Korvane-Auth secret",
       [&](int n) {
         return request(n, {{"Korvane-Auth", "id:" + mb}});
       }},
      {"Korvane-Probe",
       [&](int n) {
         return request(n, {{"Korvane-Probe", "php-8.2, " + mb}});
       }},
      {"trace credentials' id",
       [&](int) {
         return trace({{"Korvane-Auth", mb + ":tok"}});
       }},
      {"trace credentials' token",
       [&](int) {
         return trace({{"Korvane-Auth", "id:" + mb}});
       }},
      {"trace timestamp",
       [&](int) {
         return trace({{"timestamp", mb}});
       }},
      {"trace sample-rate",
       [&](int) {
         return trace({{"sample-rate", mb}});
       }},
      {"trace capabilities",
       [&](int) {
         return trace({{"capabilities", mb}});
       }},
      {"trace uri",
       [&](int) {
         return trace({{"uri", "/" + mb}});
       }},
      {"a trace field of its own",
       [&](int) {
         return trace({{"controller", mb}});
       }},
      {"a trace timespan",
       [&](int) {
         return trace({{"timespan-1-end", mb}});
       }},
  };
  constexpr int kEvents = 2;  // the second is held for its second, then told
  struct Level {
    int verbosity;
    log::Severity severity;
    size_t bound;  // the longest line
    size_t grown;  // the most the log grows for all the cases
  } levels[] = {
      {1, log::Severity::kError, log::kLineBound, 24 << 10},
      {2, log::Severity::kWarning, log::kLineBound, 24 << 10},
      {3, log::Severity::kInfo, log::kLineBound, 32 << 10},
      {4, log::Severity::kDebug, log::kLineBoundDetail, 256 << 10},
      {5, log::Severity::kTrace, log::kLineBoundDetail, 512 << 10},
  };
  // One agent, whose logger has a handler at each level: what each takes is
  // the log of a daemon at that level.
  stop();
  auto logger = std::make_shared<log::Logger>("levels");
  std::string logs[std::size(levels)];
  for (size_t i = 0; i < std::size(levels); ++i) {
    auto h = log::NewWriteCloserHandler(log::NewStringWriteCloser(&logs[i]), levels[i].severity);
    h->SetFormatter(std::make_shared<log::LineFormatter>("%level_name%: %message%\n"));
    logger->PushHandler(h);
  }
  path_ = dir_.Join("levels.sock");
  start(logger);
  int n = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < kEvents; ++i) (void)dialogue(c.sent(n++));
  }
  clock_.Advance(1s);  // the lines held are told
  stop();              // and what the agent did after the dialogues ended is logged
  for (size_t i = 0; i < std::size(levels); ++i) {
    const Level& level = levels[i];
    const std::string& log = logs[i];
    size_t longest = 0, lines = 0;
    for (const std::string& line : text::Split(log, "\n")) {
      longest = std::max(longest, line.size() + 1);
      ++lines;
    }
    std::cout << fmt::format(
        "log-level {}: {} bytes in {} lines, the longest {} bytes, for {} MB sent\n",
        level.verbosity, log.size(), lines - 1, longest, std::size(cases) * kEvents);
    EXPECT_LE(longest, level.bound) << "log-level " << level.verbosity;
    EXPECT_LE(log.size(), level.grown) << "log-level " << level.verbosity;
    if (level.verbosity == 1) {
      EXPECT_THAT(log,
                  HasSubstr("] Error while acquiring profile: invalid number \"" +
                            std::string(64, 'v') + "\u2026(1000000 bytes)\": invalid syntax\n"));
      EXPECT_THAT(log,
                  HasSubstr("] Error while acquiring profile: invalid number \"" +
                            std::string(64, '9') + "\u2026(1000000 bytes)\": value out of range"));
    }
  }
}

}  // namespace
}  // namespace korvane::probe
