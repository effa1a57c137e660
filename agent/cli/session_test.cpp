// Copyright korvane authors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/cli/cli_testing.h"
#include "client/http/json.h"
#include "tools/standin/standin.h"

namespace korvane::cli {
namespace {

using standin::Reply;

class SessionTest : public SummaryTest {
 protected:
  std::vector<http::CollabToken> tokens(const char* json) {
    http::CollabTokens t;
    EXPECT_TRUE(http::json::Unmarshal(json, &t).ok());
    return t.Tokens;
  }
};

TEST_F(SessionTest, EnvironmentChoice) {
  Config& c = config();
  const auto list = tokens(R"({"collabTokens": [
      {"collabToken": "T1", "name": "Team", "type": "team"},
      {"collabToken": "t2", "name": "My shop", "type": "team", "search_identifiers": ["shop-id"]},
      {"collabToken": "t3", "name": "Me", "type": "personal"}]})");
  struct Case {
    const char* env;
    const char* chosen;  // null: refused
    const char* message;
  } cases[] = {
      {"", "t3", ""},
      {"Shop", "t2", ""},
      {"shop-id", "t2", ""},
      {"t2", "t2", ""},
      // The search is lowered, so an id typed in upper case matches only
      // through a name or a search identifier.
      {"T1", nullptr,
       "Invalid --env value: \"T1\" does not match any environments nor credentials."},
      {"nothing", nullptr,
       "Invalid --env value: \"nothing\" does not match any environments nor credentials."},
      {"E", nullptr,
       "Ambiguous --env value: \"E\" matches several environments, please provide an UUID."},
  };
  for (const auto& k : cases) {
    logText_.clear();
    c.TargetedEnv = k.env;
    auto [token, code] = c.SelectTargetedCollabToken(list);
    if (k.chosen) {
      EXPECT_EQ(code, 0) << k.env << logText_;
      EXPECT_EQ(token.CollabToken, k.chosen) << k.env;
    } else {
      EXPECT_EQ(code, 1) << k.env;
      EXPECT_NE(logText_.find(k.message), std::string::npos) << k.env << logText_;
    }
  }
  c.TargetedEnv.clear();
}

TEST_F(SessionTest, SignatureOptionEdits) {
  Config& c = config();
  service_->SetDefault("GET /api/v1/agents",
                       Reply{200, R"({"agents": [{"agentId": "a1", "agentToken": "t1"}]})"});
  service_->SetDefault(
      "POST /api/v1/signing",
      Reply{200, R"({"signature": "sig", "query_string": "agentIds=request-id-r9,a1&expires=9",
                                      "options": {"no_pruning": 0, "aggreg_samples": 3}})"});
  c.CollabToken.CollabToken = "env";
  c.ProfileSlot.ID = http::kNoReferenceSlotID;
  c.Command = "curl";
  c.DebugMode = true;
  c.Samples = 5;
  c.Title = "A & B";
  c.NoPropagation = true;
  ::setenv("KORVANE_ALPHA_FLAGS", "flag_x=0&flag_y", 1);
  ASSERT_EQ(c.AskSignature(), 0) << logText_;
  const http::Array& o = c.Signature.Options;
  EXPECT_EQ(c.Samples, 1);
  EXPECT_EQ(err_->str(), "Warning: option '--debug' implies only 1 sample.\n");
  EXPECT_EQ(o.GetInt("no_pruning"), 1);
  EXPECT_FALSE(o.HasKey("no_anon"));
  EXPECT_EQ(o.GetInt("aggreg_samples"), 1);
  EXPECT_EQ(o.GetInt("no_signature_forwarding"), 1);
  EXPECT_EQ(o.GetString("profile_title"), R"({"korvane-metadata":{"title":"A \u0026 B"}})");
  EXPECT_EQ(o.GetInt("flag_x"), 1);
  EXPECT_EQ(o.GetInt("flag_y"), 1);
  EXPECT_EQ(c.RequestID, "r9");
  ASSERT_EQ(c.ServersCredentials.size(), 1u);

  ::setenv("KORVANE_ALPHA_FLAGS", "flag_x\n", 1);
  EXPECT_EQ(c.AskSignature(), 1);
  EXPECT_NE(logText_.find("Invalid characters are present in the KORVANE_ALPHA_FLAGS variable."),
            std::string::npos);
  ::unsetenv("KORVANE_ALPHA_FLAGS");

  // An upload goes out with the agent whose id the profile names, and only then.
  auto request = http::NewProfileRequest("file-format: KorvaneProfile\n", "slot-1", "env", "sig",
                                         "", "user", "9", "", "", "other", "q", "", "", "");
  EXPECT_EQ(c.AgentPostProfile(request.get()).message(), "No matching credentials found");
  request = http::NewProfileRequest("file-format: KorvaneProfile\n", "slot-1", "env", "sig", "",
                                    "user", "9", "", "", "other,a1", "q", "", "", "");
  EXPECT_TRUE(c.AgentPostProfile(request.get()).ok());
  auto posted = service_->Requests("POST /agent-api/v1/profile-slots/slot-1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].BasicAuth(), "a1:t1");
  c.DebugMode = c.NoPropagation = false;
  c.Title.clear();
  c.ServersCredentials.clear();
}

}  // namespace
}  // namespace korvane::cli
