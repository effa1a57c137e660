// Copyright korvane authors.
#include "client/app/spec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "client/graph/profile.h"
#include "client/http/json.h"
#include "client/sign/sign.h"
#include "log/formatter.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"
#include "tools/standin/standin.h"

namespace korvane::clientapp {
namespace {

// Fails the current test on a decode error but still returns the spec, partly filled or empty.
std::shared_ptr<SpecConfig> parse(const std::string& text) {
  auto spec = std::make_shared<SpecConfig>();
  Status s = http::json::Unmarshal(text, spec.get());
  EXPECT_TRUE(s.ok()) << s.message();
  return spec;
}

TEST(Spec, GettersAndTheirDefaults) {
  // php uses lower-case member names that still match "Ratio" and "MaxEventsPerMetric"; zero's 0
  // and -5 count as unset, and nulled is held as a null entry.
  auto spec = parse(R"json({"languages":{
      "php":{"pruner":{"keep":["main()"],"ratio":3,"maxeventspermetric":7}},
      "nopruner":{},
      "zero":{"pruner":{"Ratio":0,"MaxEventsPerMetric":-5}},
      "huge":{"pruner":{"MaxEventsPerMetric":4294967297}},
      "nulled":null}})json");
  spec->DefaultPrunerRatio = 0.5;
  EXPECT_EQ(spec->GetPrunerRatio("php"), 3);
  EXPECT_EQ(spec->GetMaxEventsPerMetric("php"), 7);
  EXPECT_EQ(spec->GetPrunerKeep("php"), std::vector<std::string>{"main()"});
  // Each of these falls back alike, whether the pruner is missing, unset, null or the language
  // absent: the ratio from DefaultPrunerRatio, 100 events per metric and no kept functions.
  for (const char* lang : {"nopruner", "zero", "nulled", "absent"}) {
    EXPECT_EQ(spec->GetPrunerRatio(lang), 0.5) << lang;
    EXPECT_EQ(spec->GetMaxEventsPerMetric(lang), 100) << lang;
    EXPECT_TRUE(spec->GetPrunerKeep(lang).empty()) << lang;
  }
  // The agent's view of the spec reads the same, a value past int's range included
  // (neither side may wrap it).
  auto view = ProbeSpec(spec);
  for (const char* lang : {"php", "nopruner", "zero", "huge", "nulled", "absent"}) {
    EXPECT_EQ(view->GetPrunerRatio(lang), spec->GetPrunerRatio(lang)) << lang;
    EXPECT_EQ(view->GetMaxEventsPerMetric(lang), spec->GetMaxEventsPerMetric(lang)) << lang;
    EXPECT_EQ(view->GetPrunerKeep(lang), spec->GetPrunerKeep(lang)) << lang;
  }
  // Cutting 4294967297 to 32 bits would give 1; the view must cap it at INT32_MAX instead.
  EXPECT_EQ(view->GetMaxEventsPerMetric("huge"), INT32_MAX);
  // Member names in any case; every spelling of "languages" adds its entries.
  auto spelled = parse(
      R"({"LANGUAGES":{"php":{"Pruner":{"KEEP":["a"]}}},"languages":{"js":null},"Languages":{"go":{}}})");
  EXPECT_EQ(spelled->GetPrunerKeep("php"), std::vector<std::string>{"a"});
  // Three members, three entries: php, js and go.
  EXPECT_EQ(spelled->Languages.size(), 3u);
  EXPECT_EQ(spelled->Languages.at("js"), nullptr);
  SpecConfig wrongType;
  // A string where "timespan" expects a list fails the whole decode.
  EXPECT_FALSE(http::json::Unmarshal(R"({"languages":{"php":{"timespan":"x"}}})", &wrongType).ok());
}

TEST(Spec, SyncWithMergesFieldByField) {
  auto fetched = parse(
      R"({"languages":{"php":{"pruner":{"Ratio":2,"keep":["a"]},"configuration":["c1"],"constants":["k1"]}}})");
  auto local = parse(R"({"master-public-key":"KEY","languages":{
      "php":{"pruner":{"Ratio":10},"constants":["k2"]},
      "python":{"pruner":{"Ratio":10}}}})");
  fetched->SyncWith(local.get());
  const LanguageConfig& php = *fetched->Languages.at("php");
  // Local has no configuration list, so the fetched one stays; local's non-empty constants replace
  // k1, the ratio is not merged, and python, absent from fetched, takes local's whole entry with
  // ratio 10.
  EXPECT_EQ(php.ConfigurationEntries, std::vector<std::string>{"c1"});
  EXPECT_EQ(php.RuntimeConstants, std::vector<std::string>{"k2"});
  EXPECT_EQ(php.Pruner.Ratio, 2);  // an existing entry keeps its ratio
  EXPECT_EQ(php.Pruner.Keep, std::vector<std::string>{"a"});
  EXPECT_EQ(fetched->GetPrunerRatio("python"), 10);
  EXPECT_EQ(fetched->MasterPublicKey, "KEY");
  // The local spec itself is not changed by the merge.
  EXPECT_EQ(local->Languages.at("php")->ConfigurationEntries.size(), 0u);
  // A null spec to merge is a no-op.
  fetched->SyncWith(nullptr);
}

TEST(Spec, TaggerReportsTheFailingPattern) {
  // The empty second pattern fails with the length error; the message joins both patterns of the
  // tag, hence the space before the closing bracket.
  auto spec = parse(R"({"languages":{"php":{"tags-rules":{"db":["=PDO::exec", ""]}}}})");
  auto t = spec->Tagger("php", nullptr);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message().rfind("Error while processing tag patterns: [=PDO::exec ] - : "
                                       "Pattern length must be at least one character",
                                       0),
            0u)
      << "[" << t.status().message() << "]";
  // The patterns come from the service; the error goes to a log line.
  auto forged = parse(R"({"languages":{"php":{"tags-rules":{"db":["=a\nERROR: forged", ""]}}}})")
                    ->Tagger("php", nullptr);
  ASSERT_FALSE(forged.ok());
  // The JSON escape decodes to a real newline in the pattern; the message must show it as a
  // backslash and n, so it cannot begin a forged log line.
  EXPECT_EQ(forged.status().message().rfind(
                R"(Error while processing tag patterns: [=a\nERROR: forged ] - : )", 0),
            0u)
      << forged.status().message();
  // No languages at all still gives a usable tagger.
  auto none = parse("{}")->Tagger("php", nullptr);
  ASSERT_TRUE(none.ok());
  auto good = parse(R"({"languages":{"php":{"tags-rules":{"db":["=PDO::exec"]}}}})")
                  ->Tagger("php", nullptr);
  ASSERT_TRUE(good.ok());
  // The pattern "=PDO::exec" tags the frame PDO::exec with its rule's name, db.
  EXPECT_EQ((*good)->Tag("PDO::exec").String(), "db");
}

TEST(Spec, ValidatePrunerRatio) {
  // Both bounds of ]0, 50] are checked, 50 accepted and 0 refused.
  EXPECT_EQ(*ValidatePrunerRatio(50), 50);
  EXPECT_EQ(*ValidatePrunerRatio(0.5), 0.5);
  EXPECT_EQ(ValidatePrunerRatio(0).status().message(),
            "0 is not a correct pruner ratio configuration value. The value should be in the range "
            "]0, 50]");
  EXPECT_EQ(ValidatePrunerRatio(50.5).status().message().substr(0, 5), "50.5 ");
  // FormatFloat prints one million in exponent form as 1e+06.
  EXPECT_EQ(ValidatePrunerRatio(1e6).status().message().substr(0, 6), "1e+06 ");
  EXPECT_FALSE(ValidatePrunerRatio(std::nan("")).ok());
}

TEST(Spec, ReadSpecFromFileAndMasterKey) {
  EXPECT_EQ(ReadSpecFromFile("/nonexistent/spec.json").status().message(),
            "File '/nonexistent/spec.json' does not exist");
  // mkstemp gives a unique file that each case rewrites; it is removed before the assertions on
  // the key.
  char path[] = "/tmp/kvn-spec-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Malformed JSON, an empty file and a languages member that is an array all fail at decoding,
  // not at reading.
  for (const char* bad : {"{not json", "", "{\"languages\":[]}"}) {
    std::ofstream(path) << bad;
    EXPECT_EQ(ReadSpecFromFile(path).status().message().rfind("Unable to decode spec file: ", 0),
              0u)
        << "[" << bad << "]: " << ReadSpecFromFile(path).status().message();
  }
  // A directory is found but cannot be read, so it fails as a read error, not as a missing file.
  EXPECT_EQ(ReadSpecFromFile("/tmp").status().message(),
            "Unable to read spec file: read /tmp: is a directory");

  signer::KeyPair master;
  std::ofstream(path) << R"({"master-public-key":")" << master.PublicText() << R"("})";
  auto spec = ReadSpecFromFile(path);
  std::remove(path);
  ASSERT_TRUE(spec.ok());
  testing::CapturedLog log("", log::Severity::kWarning);
  ASSERT_TRUE(UpdateMasterPublicKey(**spec, log.logger().get()).ok());
  EXPECT_TRUE(log.Contains(".WARNING: The built-in master public key was replaced")) << log.text();
  // The file's key is now in force: a message signed with master's private key verifies through
  // VerifyBase64.
  EXPECT_TRUE(sign::VerifyBase64(master.Sign("m"), "m"));
  SpecConfig bad;
  // "%%%" is not base64, so the signer refuses it and the error names the key.
  bad.MasterPublicKey = "%%%";
  EXPECT_EQ(UpdateMasterPublicKey(bad).message(),
            "Error while replacing default master public key with '%%%': illegal base64 data at "
            "input byte 0");
}

// The local "LOCAL" constants reach the current spec at once through SetLocal, then win over the
// fetched "REMOTE" ones because local's list is non-empty; the fetched configuration list stays
// because local has none.
TEST(Spec, RetrieveMergesTheLocalSpecAndRefreshes) {
  auto s = standin::StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  auto logger = std::make_shared<log::Logger>("test");
  auto agent =
      http::NewAgentService(service->URL(), "id", "token",
                            http::NewClient("id", "token", std::chrono::seconds(5), logger));
  // Clock, timers and store are declared in this order, so the store is destroyed first and its
  // timer stopped while the TimerService still lives.
  FakeClock clock;
  TimerService timers(&clock);
  SpecStore store(&timers);
  store.SetLocal(parse(R"({"languages":{"php":{"constants":["LOCAL"]}}})"));
  EXPECT_EQ(store.Current()->Languages.at("php")->RuntimeConstants,
            std::vector<std::string>{"LOCAL"});

  standin::Reply r;
  r.body = R"({"languages":{"php":{"constants":["REMOTE"],"configuration":["memory_limit"]}}})";
  r.headers.push_back({"Cache-Control", "max-age=600"});
  service->Push("GET /agent-api/v3/specs", r);
  ASSERT_TRUE(store.Retrieve(agent, logger).ok());
  auto first = store.Current();
  EXPECT_EQ(first->lastMaxAge, std::chrono::minutes(10));
  EXPECT_EQ(first->Languages.at("php")->RuntimeConstants, std::vector<std::string>{"LOCAL"});
  EXPECT_EQ(first->Languages.at("php")->ConfigurationEntries,
            std::vector<std::string>{"memory_limit"});

  standin::Reply second;
  second.body = R"({"languages":{"go":{}}})";
  service->Push("GET /agent-api/v3/specs", second);
  // No Cache-Control on the second reply gives 24 hours; refreshed is a new spec object and first
  // keeps its old contents.
  clock.Advance(std::chrono::minutes(10));
  auto refreshed = store.Current();
  ASSERT_NE(refreshed, first);
  EXPECT_EQ(refreshed->lastMaxAge, std::chrono::hours(24));
  EXPECT_TRUE(refreshed->Languages.count("go"));
  EXPECT_EQ(first->Languages.count("go"), 0u);  // the old spec is untouched
}

// Refreshes follow the lifetime of the current spec: a failed or undecodable
// refresh keeps the spec and tries again after the same lifetime; a failed
// first fetch plans nothing.
TEST(Spec, RefreshScheduleAfterSuccessAndFailure) {
  auto s = standin::StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  testing::CapturedLog log("%level_name% %message%\n", log::Severity::kDebug);
  auto logger = log.logger();
  auto agent =
      http::NewAgentService(service->URL(), "id", "token",
                            http::NewClient("id", "token", std::chrono::seconds(5), logger));
  FakeClock clock;
  // The TimerService is held apart so the store can be destroyed alone at the end and pending
  // checked afterwards.
  auto timers = std::make_unique<TimerService>(&clock);
  auto store = std::make_unique<SpecStore>(timers.get());
  const std::string route = "GET /agent-api/v3/specs";
  standin::Reply failure;
  failure.status = 500;

  service->Push(route, failure);
  // A failing first fetch finds the empty spec's lifetime of 0 and plans nothing.
  EXPECT_FALSE(store->Retrieve(agent, logger).ok());
  EXPECT_EQ(timers->pending(), 0u);
  EXPECT_NE(
      log.text().find(
          "INFO Unable to retrieve specs v3. If you are using an On-premise version of Korvane. "
          "Please upgrade your setup, or downgrade your agent to version 1.27.\n"),
      std::string::npos)
      << log.text();

  auto refreshesAfter = [&](Duration d) {
    const size_t before = service->Requests(route).size();
    clock.Advance(d - Duration(1));
    EXPECT_EQ(service->Requests(route).size(), before) << "too early";
    clock.Advance(Duration(1));
    EXPECT_EQ(service->Requests(route).size(), before + 1) << "not refreshed";
    EXPECT_EQ(timers->pending(), 1u);
  };
  standin::Reply ok;
  ok.body = R"({"languages":{"php":{}}})";
  ok.headers.push_back({"Cache-Control", "max-age=60"});
  service->Push(route, ok);
  ASSERT_TRUE(store->Retrieve(agent, logger).ok());
  auto first = store->Current();
  EXPECT_NE(log.text().find("DEBUG New value of DefaultSpec.LastMaxAge: 1m0s"), std::string::npos)
      << log.text();

  log.Clear();
  service->Push(route, failure);
  // The failure keeps first, whose one-minute lifetime plans the next try.
  refreshesAfter(std::chrono::minutes(1));
  EXPECT_EQ(store->Current(), first);
  EXPECT_NE(log.text().find("ERROR Error while retrieving specs from API: "), std::string::npos)
      << log.text();

  standin::Reply garbage;
  // "[1]" is valid JSON but not an object, so decoding fails and first stays.
  garbage.body = "[1]";
  service->Push(route, garbage);
  refreshesAfter(std::chrono::minutes(1));
  EXPECT_EQ(store->Current(), first);

  standin::Reply noMaxAge;
  noMaxAge.body = "{}";
  // "{}" decodes, so it replaces first even with no languages, and its missing max-age gives 24
  // hours.
  service->Push(route, noMaxAge);
  refreshesAfter(std::chrono::minutes(1));
  EXPECT_NE(store->Current(), first);
  EXPECT_EQ(store->Current()->lastMaxAge, std::chrono::hours(24));
  service->Push(route, noMaxAge);
  refreshesAfter(std::chrono::hours(24));

  // A store that is gone refreshes nothing more.
  store.reset();
  EXPECT_EQ(timers->pending(), 0u);
  const size_t before = service->Requests(route).size();
  // Two days pass without a request once the store is gone.
  clock.Advance(std::chrono::hours(48));
  EXPECT_EQ(service->Requests(route).size(), before);
}

}  // namespace
}  // namespace korvane::clientapp
