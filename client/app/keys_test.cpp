// Copyright korvane authors.
#include "client/app/keys.h"

#include <gtest/gtest.h>

#include "client/http/json.h"
#include "client/http/signature.h"
#include "client/sign/sign.h"
#include "log/formatter.h"
#include "testing/testing.h"
#include "tools/signer/signer.h"
#include "tools/standin/standin.h"

namespace korvane::clientapp {
namespace {

// Builds a UTC date as eight digits, year then month then day, from the real clock rather than the
// fake one, moved by whole days of 86400 seconds.
std::string daysFromNow(int days) {
  std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signer signs every list with master_, so its public key must be in force before any
    // Retrieve, or no list would verify.
    ASSERT_TRUE(sign::UpdateMasterPublicKey(master_.PublicText()).ok());
    auto s = standin::StandIn::Start({});
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);
    logger_ = log_.logger();
    agent_ =
        http::NewAgentService(service_->URL(), "id", "token",
                              http::NewClient("id", "token", std::chrono::seconds(5), logger_));
  }

  // Pushes the service's reply for the key-list route: a list of the given keys signed with
  // master_, plus a Cache-Control header only when one is given, so the default empty string means
  // a reply with no max-age.
  void pushKeys(const std::vector<signer::ListedKey>& keys, const std::string& cacheControl = "") {
    standin::Reply r;
    r.body = signer::KeyListJSON(master_, keys);
    if (!cacheControl.empty()) r.headers.push_back({"Cache-Control", cacheControl});
    service_->Push("GET /agent-api/v1/public-keys", r);
  }

  signer::KeyPair master_, signing_, other_;
  std::unique_ptr<standin::StandIn> service_;
  // The format puts the severity name before each message, so assertions can search for lines such
  // as "WARNING #1: ...".
  testing::CapturedLog log_{"%level_name% %message%\n", log::Severity::kDebug};
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<http::AgentService> agent_;
  FakeClock clock_;
  // Refreshes run on the thread that advances the fake clock.
  TimerService timers_{&clock_};
  KeyStore keys_{&timers_};
};

TEST_F(KeysTest, RetrievesVerifiesHandsOverAndRefreshes) {
  // The third field marks other_'s entry so that its signature fails; the test expects that key to
  // be dropped with a numbered warning and only signing_'s key kept.
  pushKeys({{&signing_, daysFromNow(2)}, {&other_, daysFromNow(2), true}});
  ASSERT_TRUE(keys_.Retrieve(agent_, logger_).ok());
  // Retrieve hands the list over before it returns, so a zero timeout is enough to find it.
  auto got = keys_.Updates().ReceiveFor(Duration(0));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Keys.size(), 1u);
  EXPECT_EQ(got->Keys[0].Key, signing_.PublicText());
  EXPECT_EQ(got->MaxAge, std::chrono::minutes(1));  // no max-age, no keys held before
  EXPECT_NE(log_.text().find("WARNING While verifying public keys:\n"), std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("WARNING #1: Failed to verify signature="), std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("Automatically setting max age to 1m0s"), std::string::npos)
      << log_.text();

  // The refresh after a minute: keys held now, so no max-age means 24 hours.
  pushKeys({{&signing_, daysFromNow(2)}});
  // Checks the boundary: one second short of the delay nothing has arrived, and the last second
  // brings the new list.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(keys_.Updates().ReceiveFor(Duration(0)).has_value());
  clock_.Advance(std::chrono::seconds(1));
  got = keys_.Updates().ReceiveFor(Duration(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MaxAge, std::chrono::hours(24));
  // One request from Retrieve and one from the refresh.
  EXPECT_EQ(service_->Requests("GET /agent-api/v1/public-keys").size(), 2u);
}

TEST_F(KeysTest, MaxAgeFromTheServiceAndAnEmptyListIsNoFailure) {
  pushKeys({{&signing_, daysFromNow(0)}}, "max-age=600");  // expires today: already expired
  // Even with no verified key left the retrieval succeeds, hands over an empty list with the
  // service's 600 seconds as ten minutes, and still plans a refresh.
  ASSERT_TRUE(keys_.Retrieve(agent_, logger_).ok());
  auto got = keys_.Updates().ReceiveFor(Duration(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Keys.empty());
  EXPECT_EQ(got->MaxAge, std::chrono::minutes(10));
  EXPECT_NE(log_.text().find("ERROR #2: No valid public key found\n"), std::string::npos)
      << log_.text();
  EXPECT_NE(log_.text().find("ERROR #1: Public key expired "), std::string::npos) << log_.text();
  EXPECT_EQ(timers_.pending(), 1u);
}

// The refresh chain survives a nonsensical max-age: it counts as none.
TEST_F(KeysTest, ANegativeMaxAgeCountsAsNone) {
  // Each case gets its own clock, timers and store, so the fixture's keys_ plays no part; the
  // second value is the most negative 64-bit integer. Both must give the one-minute delay of a
  // missing max-age, then 24 hours once keys are held, with exactly one refresh pending each time.
  for (const char* cc : {"max-age=-5", "max-age=-9223372036854775808"}) {
    FakeClock clock;
    TimerService timers(&clock);
    KeyStore store(&timers);
    pushKeys({{&signing_, daysFromNow(2)}}, cc);
    ASSERT_TRUE(store.Retrieve(agent_, logger_).ok()) << cc;
    auto got = store.Updates().ReceiveFor(Duration(0));
    ASSERT_TRUE(got.has_value()) << cc;
    EXPECT_EQ(got->MaxAge, std::chrono::minutes(1)) << cc;
    ASSERT_EQ(timers.pending(), 1u) << cc;
    pushKeys({{&signing_, daysFromNow(2)}}, cc);
    clock.Advance(std::chrono::minutes(1));
    got = store.Updates().ReceiveFor(Duration(0));
    ASSERT_TRUE(got.has_value()) << cc;
    EXPECT_EQ(got->MaxAge, std::chrono::hours(24)) << cc;  // keys held now
    EXPECT_EQ(timers.pending(), 1u) << cc;
  }
}

// Destroying the store must remove its planned refresh from the timers, so advancing past the
// 60-second max-age makes no second request.
TEST_F(KeysTest, AStoreThatIsGoneRefreshesNothing) {
  auto store = std::make_unique<KeyStore>(&timers_);
  pushKeys({{&signing_, daysFromNow(2)}}, "max-age=60");
  ASSERT_TRUE(store->Retrieve(agent_, logger_).ok());
  EXPECT_EQ(timers_.pending(), 1u);
  store.reset();
  EXPECT_EQ(timers_.pending(), 0u);
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(service_->Requests("GET /agent-api/v1/public-keys").size(), 1u);
}

// A failed first fetch leaves no max-age to wait for, so no refresh is planned.
TEST_F(KeysTest, AFailedFirstRetrievalHandsNothingOverAndArmsNoRefresh) {
  standin::Reply r;
  r.status = 500;
  service_->Push("GET /agent-api/v1/public-keys", r);
  EXPECT_FALSE(keys_.Retrieve(agent_, logger_).ok());
  EXPECT_FALSE(keys_.Updates().ReceiveFor(Duration(0)).has_value());
  EXPECT_EQ(timers_.pending(), 0u);
}

// The chain of refreshes: after a success it waits the new max-age, after a
// failure the max-age of the last success, and hands over only what it fetched.
TEST_F(KeysTest, RefreshScheduleAfterSuccessAndFailure) {
  const std::string route = "GET /agent-api/v1/public-keys";
  // Advances to one tick before d and checks that no request was made, then one more tick and
  // checks that exactly one was and that a next refresh is planned again.
  auto refreshesAfter = [&](Duration d) {
    const size_t before = service_->Requests(route).size();
    clock_.Advance(d - Duration(1));
    EXPECT_EQ(service_->Requests(route).size(), before) << "too early";
    clock_.Advance(Duration(1));
    EXPECT_EQ(service_->Requests(route).size(), before + 1) << "not refreshed";
    EXPECT_EQ(timers_.pending(), 1u);
  };

  pushKeys({{&signing_, daysFromNow(2)}}, "max-age=600");
  ASSERT_TRUE(keys_.Retrieve(agent_, logger_).ok());
  ASSERT_TRUE(keys_.Updates().ReceiveFor(Duration(0)).has_value());

  standin::Reply failure;
  failure.status = 500;
  service_->Push(route, failure);
  // The 600-second max-age of the last success decides this delay; the failed refresh hands
  // nothing over.
  refreshesAfter(std::chrono::minutes(10));
  EXPECT_FALSE(keys_.Updates().ReceiveFor(Duration(0)).has_value());
  EXPECT_NE(log_.text().find("ERROR Error while retrieving public keys from API: "),
            std::string::npos)
      << log_.text();
  EXPECT_EQ(keys_.Current().Keys.size(), 1u);  // the agents keep what they hold

  service_->Push(route, failure);
  refreshesAfter(std::chrono::minutes(10));  // still the last success's max-age

  // Both keys verify this time, and the list handed over is stamped with the fake clock's wall
  // time at the refresh.
  pushKeys({{&signing_, daysFromNow(2)}, {&other_, daysFromNow(3)}});
  refreshesAfter(std::chrono::minutes(10));
  auto got = keys_.Updates().ReceiveFor(Duration(0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Keys.size(), 2u);
  EXPECT_EQ(got->MaxAge, std::chrono::hours(24));  // no max-age, keys held before
  EXPECT_EQ(got->FetchedAt, clock_.WallNow());

  pushKeys({{&signing_, daysFromNow(2)}}, "max-age=30");
  // The 24-hour delay of the previous success, then the service's 30 seconds take over.
  refreshesAfter(std::chrono::hours(24));
  EXPECT_EQ(keys_.Updates().ReceiveFor(Duration(0))->MaxAge, std::chrono::seconds(30));
}

// The agent's check of a profiling query: the signed part (everything before
// "&signature=") against each trusted key.
TEST_F(KeysTest, AQuerySignedByTheServiceVerifiesAndAnAlteredOneFails) {
  pushKeys({{&signing_, daysFromNow(2)}});
  ASSERT_TRUE(keys_.Retrieve(agent_, logger_).ok());
  auto keys = keys_.Updates().ReceiveFor(Duration(0));
  ASSERT_TRUE(keys.has_value() && keys->Keys.size() == 1);

  http::Signature sig;
  // The signer signs this query with signing_, and the test checks that Signature's text gives it
  // back unchanged ahead of "&signature=".
  const std::string query = "expires=1900000000&profileSlot=abc&agentIds=x%2Cy&collabToken=env";
  ASSERT_TRUE(
      http::json::Unmarshal(signer::SignatureJSON(signing_, query, R"({"aggreg_samples":3})"), &sig)
          .ok());
  const std::string text = sig.String();
  const std::string signedPart = text.substr(0, text.find("&signature="));
  const std::string signature = sig.SignatureText;
  EXPECT_EQ(signedPart, query);
  EXPECT_TRUE(sign::VerifyWithPublicKeyBase64(keys->Keys[0].Key, signature, signedPart));
  // Flipping the lowest bit of the first, middle and last byte must each break the signature.
  for (size_t i : {size_t{0}, signedPart.size() / 2, signedPart.size() - 1}) {
    std::string altered = signedPart;
    altered[i] ^= 1;
    EXPECT_FALSE(sign::VerifyWithPublicKeyBase64(keys->Keys[0].Key, signature, altered)) << i;
  }
  // A key that did not sign the query must not verify it.
  EXPECT_FALSE(sign::VerifyWithPublicKeyBase64(other_.PublicText(), signature, signedPart));
}

// Two sends with no receive between them leave only the second set, and the mailbox is empty once
// it is taken.
TEST(KeysMailbox, ANewerSetReplacesOneNobodyTook) {
  KeysMailbox box;
  PublicKeys a, b;
  a.MaxAge = std::chrono::seconds(1);
  b.MaxAge = std::chrono::seconds(2);
  box.Send(a);
  box.Send(b);
  EXPECT_EQ(box.Receive()->MaxAge, std::chrono::seconds(2));
  EXPECT_FALSE(box.ReceiveFor(Duration(0)).has_value());
}

}  // namespace
}  // namespace korvane::clientapp
