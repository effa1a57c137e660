// Copyright korvane authors.
#include "client/http/client_service.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::http {
namespace {

using standin::Reply;
using standin::StandIn;
using testing::CountingClock;
using testing::StatusIs;

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    client_ = NewClient("client-id", "client-token", std::chrono::seconds(5), log_.logger());
    api_ = std::make_unique<ClientService>(service_->URL() + "//", client_, &clock_);
  }

  korvane::testing::CapturedLog log_{""};
  CountingClock clock_;
  std::unique_ptr<StandIn> service_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<ClientService> api_;
};

TEST(ClientService, FixUrl) {
  ClientService base("https://api.example/v//", nullptr);
  ClientService bare("https://api.example", nullptr);
  struct Case {
    const ClientService* service;
    const char* value;
    const char* want;
  } cases[] = {
      {&bare, "abc-123", "https://api.example/api/v1/profiles/abc-123"},
      {&base, "abc-123", "https://api.example/v/api/v1/profiles/abc-123"},
      {&bare, "http://other:8080/api/v1/profiles/1?x=1#f",
       "https://api.example/api/v1/profiles/1?x=1#f"},
      {&base, "https://other/v/api/v1/profiles/1", "https://api.example/v/api/v1/profiles/1"},
      {&base, "https://other/api/v1/profiles/1", "https://api.example/v/api/v1/profiles/1"},
      {&bare, "/api/v1/profiles/2", "https://api.example/api/v1/profiles/2"},
      {&bare, "bad%zz", "https://api.example/api/v1/profiles/bad%zz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.service->fixUrl(c.value, "/api/v1/profiles/%s"), c.want) << c.value;
}

TEST_F(ClientServiceTest, MeSignAndLists) {
  service_->Push("GET /api/v1/me", Reply{204, ""});
  service_->SetDefault("GET /api/v1/me", Reply{200, "{}"});
  auto me = api_->Me();
  ASSERT_TRUE(me.ok());
  EXPECT_FALSE(*me);
  EXPECT_TRUE(*api_->Me());
  EXPECT_EQ(service_->Requests("GET /api/v1/me")[0].BasicAuth(), "client-id:client-token");

  service_->Push(
      "POST /api/v1/signing",
      Reply{200, R"({"signature": "sig", "query_string": "a=1", "options": {"samples": 3}})"});
  auto sig = api_->Sign("env-1", "slot-1");
  ASSERT_TRUE(sig.ok()) << sig.status().message();
  EXPECT_EQ(sig->String(), "a=1&signature=sig&samples=3");
  EXPECT_EQ(service_->Requests("POST /api/v1/signing")[0].body,
            R"({"collabToken":"env-1","profileSlot":"slot-1"})");

  service_->Push("GET /api/v1/collab-tokens", Reply{200, R"({"collabTokens": [
      {"collabToken": "e1", "name": "Shop", "type": "team", "search_identifiers": ["shop-prod"],
       "profileSlots": [{"id": "00000000-0000-0000-0000-000000000000", "number": 1, "label": "Default"},
                        {"id": "s2", "number": 2, "empty": true},
                        {"id": "s3", "number": 3, "metadata": {"metadata": {"profile-title": "Home"}}}]},
      {"collabToken": "e2"}]})"});
  auto tokens = api_->GetCollabTokens();
  ASSERT_TRUE(tokens.ok()) << tokens.status().message();
  ASSERT_EQ(tokens->Tokens.size(), 2u);
  const CollabToken& shop = tokens->Tokens[0];
  EXPECT_EQ(shop.Title(), "Shop");
  EXPECT_TRUE(shop.MatchSearch("shop-prod"));
  EXPECT_TRUE(shop.MatchSearch("e1"));
  EXPECT_TRUE(shop.MatchSearch("sho"));
  EXPECT_FALSE(shop.MatchSearch("Shop"));  // the name is lowered, the search is not
  EXPECT_FALSE(shop.MatchSearch(""));
  EXPECT_EQ(tokens->Tokens[1].Title(), "Yours");
  ASSERT_EQ(shop.ProfileSlots.size(), 3u);
  EXPECT_EQ(shop.ProfileSlots[0].String(), "#1. Default");
  EXPECT_TRUE(shop.ProfileSlots[0].IsNoReference());
  EXPECT_EQ(shop.ProfileSlots[1].String(), "#2. New reference");
  EXPECT_TRUE(shop.ProfileSlots[1].IsForNewReference());
  EXPECT_EQ(shop.ProfileSlots[2].String(), "#3. Home");

  service_->Push("GET /api/v1/collab-tokens", Reply{200, "{}"});
  EXPECT_TRUE(api_->GetCollabTokens()->Tokens.empty());

  service_->Push("GET /api/v1/agents",
                 Reply{200, R"({"agents": [{"agentId": "a1", "agentToken": "t1"}]})"});
  auto agents = api_->GetAgents();
  ASSERT_TRUE(agents.ok());
  ASSERT_NE(agents->Get("a1"), nullptr);
  EXPECT_EQ(agents->Get("a1")->Token, "t1");
  EXPECT_EQ(agents->Get("a2"), nullptr);
}

TEST_F(ClientServiceTest, ProfileMetadataAndSlots) {
  EXPECT_TRUE(*api_->UpdateProfileMetadata("p1", {}));
  EXPECT_TRUE(service_->Requests().empty());

  service_->Push("PUT /api/v1/profiles/p1/store", Reply{201, ""});
  EXPECT_TRUE(*api_->UpdateProfileMetadata("p1", {{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(service_->Requests("PUT /api/v1/profiles/p1/store")[0].body, R"({"a":"1","b":"2"})");
  service_->Push("PUT /api/v1/profiles/p1/store", Reply{200, ""});
  auto refused = api_->UpdateProfileMetadata("p1", {{"a", "1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "Invalid response status code: 200");

  service_->Push("POST /api/v1/profiles/p1/promote-reference",
                 Reply{201, R"({"_links": {"self": {"href": "https://x/p1"}}})"});
  auto links = api_->PromoteProfileAsReference("p1", "r1", "s1");
  ASSERT_TRUE(links.ok());
  EXPECT_EQ(links->GetLink("self"), "https://x/p1");

  service_->Push("PUT /api/v1/profile-slots/s1", Reply{200, "{}"});
  EXPECT_TRUE(*api_->UpdateProfileSlotLabel("s1", "Home"));
  EXPECT_EQ(service_->Requests("PUT /api/v1/profile-slots/s1")[0].body, R"({"label":"Home"})");
}

TEST_F(ClientServiceTest, ProfileSummaries) {
  // Not found, empty and "[]" are a profile the service does not have yet.
  service_->Push("GET /api/v1/profiles/p1", Reply{404, "{}"});
  service_->Push("GET /api/v1/profiles/p1", Reply{200, ""});
  service_->Push("GET /api/v1/profiles/p1", Reply{200, "[]"});
  for (int i = 0; i < 3; ++i) {
    auto a = api_->GetProfile("p1");
    EXPECT_TRUE(a.error.ok()) << a.error.message();
    EXPECT_EQ(a.profile.Status.Name, "empty");
  }
  service_->Push("GET /api/v1/profiles/p1", Reply{200, R"({"created_at": "yesterday"})"});
  auto bad = api_->GetProfile("p1");
  EXPECT_FALSE(bad.error.ok());
  EXPECT_EQ(bad.body, R"({"created_at": "yesterday"})");

  service_->Push("GET /api/v1/profiles/p1", Reply{200, R"({"status": {"name": "finished"}})"});
  auto raw = api_->GetProfile(service_->URL() + "/api/v1/profiles/p1", true);
  EXPECT_TRUE(raw.error.ok());
  EXPECT_EQ(raw.profile.Status.Name, "finished");
  EXPECT_EQ(raw.body, R"({"status": {"name": "finished"}})");

  service_->Push("GET /api/v1/profiles/p1", Reply{500, "{}"});
  EXPECT_FALSE(api_->GetProfile("p1").error.ok());
}

TEST_F(ClientServiceTest, BuildTriggerFallsBackOnceAndWaitsForTheOutcome) {
  service_->Push("POST /api/v2/builds/env/env-1/webhook", Reply{404, "{}"});
  service_->Push("POST /api/v1/build/env/env-1/webhook",
                 Reply{200, R"({"UUID": "b-1", "_links": {"self": {"href": ")" + service_->URL() +
                                R"(/builds/b-1"}}})"});
  Build build;
  build.Env = "env-1";
  build.EnvToken = "env:secret";
  build.Title = "My build";
  build.Metadata = {{"k", "v"}};
  ASSERT_TRUE(api_->TriggerBuild(&build).ok());
  EXPECT_EQ(build.UUID, "b-1");
  auto v2 = service_->Requests("POST /api/v2/builds/env/env-1/webhook");
  auto v1 = service_->Requests("POST /api/v1/build/env/env-1/webhook");
  ASSERT_EQ(v2.size(), 1u);
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_EQ(v2[0].BasicAuth(), "env:secret");
  EXPECT_EQ(v1[0].BasicAuth(), "client-id:client-token");
  EXPECT_EQ(v1[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(
      v1[0].body,
      "endpoint=&external_id=&external_parent_id=&external_url=&http_password=&http_username=&ip=&"
      "metadata%5Bk%5D=v&title=My+build");

  for (const char* status : {"pending", "running", ""}) {
    service_->Push("GET /builds/b-1",
                   Reply{200, std::string(R"({"status": {"name": ")") + status + R"("}})"});
  }
  service_->SetDefault(
      "GET /builds/b-1",
      Reply{200, R"({"status": {"name": "finished"}, "report": {"state": "failed"}})"});
  auto body = api_->WaitForBuildStatus(&build);
  ASSERT_TRUE(body.ok()) << body.status().message();
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(1200));
  ASSERT_TRUE(build.Report);
  EXPECT_EQ(build.Report->State, "failed");
  EXPECT_EQ(service_->Requests("GET /builds/b-1")[0].BasicAuth(), "env:secret");

  // Both webhooks missing: the not-found error, after exactly one fallback.
  service_->ClearRequests();
  service_->Push("POST /api/v2/builds/env/env-2/webhook", Reply{404, "{}"});
  service_->Push("POST /api/v1/build/env/env-2/webhook", Reply{404, "{}"});
  Build missing;
  missing.Env = "env-2";
  EXPECT_TRUE(StatusIs(api_->TriggerBuild(&missing), ErrNotFound()));
  EXPECT_EQ(service_->Requests().size(), 2u);
}

}  // namespace
}  // namespace korvane::http
