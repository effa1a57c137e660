// Copyright korvane authors.
#include "client/http/agent_service.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

#include "client/http/encoding.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::http {
namespace {

using standin::Reply;
using standin::StandIn;
using testing::StatusIs;

// Starts a local test server and points the collector variable and the endpoint at its URL with
// extra trailing slashes, so both addresses exercise trimSlashes.
class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
    // Must be set before NewAgentService, because the constructor reads it only once.
    setenv("KORVANE_APM_COLLECTOR", (service_->URL() + "//").c_str(), 1);
    client_ = NewClient("client-id", "client-token", std::chrono::seconds(5), log_.logger());
    api_ = NewAgentService(service_->URL() + "///", "server-id", "server-token", client_);
    // Retry-After in seconds is measured from this clock, so the expected times are exact.
    api_->SetClock(&clock_);
  }
  // Unset so that a later test or service falls back to the built-in collector.
  void TearDown() override { unsetenv("KORVANE_APM_COLLECTOR"); }

  // Fixed slot, signature and an empty sub-profile. The request yml is always empty and the
  // composer lock never is, so every upload has a "composer_lock" part, and a "korvane_yml" part
  // only when yml is given.
  std::unique_ptr<ProfileRequest> profile(std::string body, std::string probe_id,
                                          std::string probe_secret, std::string ids,
                                          std::string yml = "") {
    return NewProfileRequest(std::move(body), "slot-1", "collab", "SIGNATURE-VALUE-1234", "",
                             "user", "1700000000", std::move(probe_id), std::move(probe_secret),
                             std::move(ids), "expires=1&agentIds=a", std::move(yml), "",
                             "{\"lock\":1}");
  }

  korvane::testing::CapturedLog log_{""};
  FakeClock clock_;
  std::unique_ptr<StandIn> service_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<AgentService> api_;
};

// An empty variable counts as unset, so the service built here falls back to the built-in
// collector address.
TEST_F(AgentServiceTest, AddressesLoseTrailingSlashes) {
  EXPECT_EQ(api_->endpoint(), service_->URL());
  EXPECT_EQ(api_->endpointAPM(), service_->URL());
  unsetenv("KORVANE_APM_COLLECTOR");
  setenv("KORVANE_APM_COLLECTOR", "", 1);
  EXPECT_EQ(NewAgentService("x", "", "", client_)->endpointAPM(), "https://apm.korvane.example");
}

// No probe credentials are given, so the client's own basic auth is used and no agent header is
// sent.
TEST_F(AgentServiceTest, PostProfileUploadsAGzippedMultipart) {
  const std::string text = "file-format: Korvane\ncost-dimensions: wt\n\nmain()//1 42\n";
  auto req = profile(text, "", "", "agent-1,agent-2", "php:\n  x: 1\n");
  ASSERT_TRUE(api_->PostProfile(req.get()).ok());
  // BuildProfileBody drains the request, so nothing is left unread after the post.
  EXPECT_TRUE(req->Unread().empty());
  auto got = service_->Requests("POST /agent-api/v1/profile-slots/slot-1");
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.BasicAuth(), "client-id:client-token");
  EXPECT_FALSE(r.HasHeader("X-Korvane-Agent"));
  EXPECT_FALSE(r.Header("Content-Length").empty());
  EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  std::vector<std::string> names;
  for (const auto& p : r.parts) names.push_back(p.name);
  // Seven text fields, one "agents[]" per id, the payload, then only the non-empty extras:
  // "request_config_yml" is absent because yamlRequest is empty.
  EXPECT_EQ(names,
            (std::vector<std::string>{"expires", "userId", "collabToken", "profileSlot",
                                      "query_string", "sub_profile", "signature", "agents[]",
                                      "agents[]", "payload", "korvane_yml", "composer_lock"}));
  EXPECT_EQ(r.parts[5].content, "");  // sub_profile is sent empty
  EXPECT_EQ(r.parts[7].content, "agent-1");
  EXPECT_EQ(r.parts[8].content, "agent-2");
  const auto* payload = r.FindPart("payload");
  EXPECT_EQ(payload->filename, "graph.dat");
  EXPECT_EQ(payload->content_type, "application/octet-stream");
  auto body = standin::Gunzip(payload->content);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, text);
  // Byte 8 of a gzip header is its extra-flags byte, which is 0 at the default level and 2 at the
  // best level.
  EXPECT_EQ(static_cast<int>(payload->content[8]), 0);  // default level
  EXPECT_EQ(*standin::Gunzip(r.FindPart("korvane_yml")->content), "php:\n  x: 1\n");
  EXPECT_EQ(r.FindPart("korvane_yml")->filename, ".korvane.yml");
  EXPECT_EQ(*standin::Gunzip(r.FindPart("composer_lock")->content), "{\"lock\":1}");
  // The fingerprint keeps the signature's first 8 characters.
  EXPECT_TRUE(log_.Contains("Posting profile 'SIGNATUR...' to Korvane API"));
  EXPECT_FALSE(log_.Contains("SIGNATURE-VALUE-1234"));  // the signature itself is never logged
  // The text is 21+20+1+13 = 55 bytes.
  EXPECT_TRUE(log_.Contains("Profile payload size is 55B."));
  EXPECT_TRUE(log_.Contains("Compressed profile payload size is "));
}

// The agent ids stay the text that was sent: one "agents[]" field per id in
// the order given, an empty one left out; a value of many short ids keeps no
// more than its text.
TEST_F(AgentServiceTest, AgentIdsAreReadInPlaceFromTheTextSent) {
  // Duplicates and order are kept, and empty ids are dropped wherever they sit; ",," yields no id
  // at all.
  struct {
    const char* ids;
    std::vector<std::string> want;
  } cases[] = {{"a,,b,a", {"a", "b", "a"}}, {",agent-1,", {"agent-1"}}, {",,", {}}, {"x", {"x"}}};
  for (const auto& c : cases) {
    service_->ClearRequests();
    auto req = profile("x", "", "", c.ids);
    // The value is kept exactly as sent, not rebuilt from the parsed ids.
    EXPECT_EQ(req->agentIds, c.ids);
    const AgentIDs ids = req->ServerIDs();
    // The iterators meet the input-iterator requirements, so they can fill a vector directly.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), c.want) << c.ids;
    ASSERT_TRUE(api_->PostProfile(req.get()).ok());
    const auto got = service_->Requests();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& p : got[0].parts) {
      if (p.name == "agents[]") sent.push_back(p.content);
    }
    EXPECT_EQ(sent, c.want) << c.ids;
  }

  // Frees cached heap first so that the baseline counts only live blocks.
  malloc_trim(0);
  [[maybe_unused]] const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
  std::string many;
  many.reserve(1 << 20);
  // 2^19 copies of "a," fill exactly the 1 MiB reserved, so the capacity does not grow.
  for (int i = 0; i < (1 << 19); ++i) many += "a,";
  const size_t text = many.capacity();
  auto req = profile("x", "", "", std::move(many));
  size_t n = 0;
  // Each "a" is counted; the final ',' leaves an empty segment that is skipped, so the count stays
  // 2^19.
  for (const std::string_view id : req->ServerIDs()) n += id == "a";
  EXPECT_EQ(n, size_t{1} << 19);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The heap, as glibc's allocator tells it: the text of 1 MiB and the
  // request's other fields, nothing per id.
  const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
  // std::min keeps the difference from wrapping if the heap shrank. The growth must cover the text
  // but stay within 64 KiB beyond it, which holding 2^19 separate strings would far exceed.
  EXPECT_GE(after - std::min(after, before), text);
  EXPECT_LE(after - std::min(after, before), text + (64u << 10));
#endif
  EXPECT_EQ(req->agentIds.capacity(), text);
  auto mp = BuildProfileBody(req.get(), log_.logger().get());
  ASSERT_TRUE(mp.ok());
  size_t fields = 0;
  // Each id must become its own "agents[]" part with content "a"; searching from at+1 counts every
  // occurrence.
  const std::string field = "name=\"agents[]\"\r\n\r\na\r\n";
  for (size_t at = mp->body.find(field); at != std::string::npos;
       at = mp->body.find(field, at + 1)) {
    ++fields;
  }
  EXPECT_EQ(fields, size_t{1} << 19);
}

// Both probe values give probe auth plus the agent header. An id with an empty secret falls back
// to the client's credentials with no header. Empty ids send no "agents[]" part.
TEST_F(AgentServiceTest, ProbeCredentialsOnlyWhenComplete) {
  struct {
    const char *id, *secret, *want_auth, *want_agent;
  } cases[] = {{"env-id", "env-token", "env-id:env-token", "server-id:server-token"},
               {"env-id", "", "client-id:client-token", ""}};
  for (const auto& c : cases) {
    service_->ClearRequests();
    auto req = profile("x", c.id, c.secret, "");
    Status st = api_->PostProfile(req.get());
    ASSERT_TRUE(st.ok()) << st.message() << log_.text();
    auto r = service_->Requests()[0];
    EXPECT_EQ(r.BasicAuth(), c.want_auth);
    EXPECT_EQ(r.Header("X-Korvane-Agent"), c.want_agent);
    EXPECT_EQ(r.FindPart("agents[]"), nullptr);
  }
}

// With no ids, part 7 is the payload. One byte below the threshold gives extra flags 0, and
// exactly at it gives 2.
TEST_F(AgentServiceTest, BestCompressionFromTwentyMebibytes) {
  for (size_t size : {kBestCompressionThreshold - 1, kBestCompressionThreshold}) {
    auto req = profile(std::string(size, 'a'), "", "", "");
    auto mp = BuildProfileBody(req.get(), log_.logger().get());
    ASSERT_TRUE(mp.ok());
    auto parts = standin::ParseMultipart(mp->content_type, mp->body);
    ASSERT_TRUE(parts.ok()) << parts.status().message();
    const std::string& gz = parts->at(7).content;
    EXPECT_EQ(static_cast<int>(gz[8]), size == kBestCompressionThreshold ? 2 : 0) << size;
  }
  // 20971520 bytes is 20 MiB; the log prints it as "20MB".
  EXPECT_TRUE(log_.Contains("Profile payload size is 20MB, increasing compression level."));
}

// The "SIGNATURE" key fills Signature and the unknown "x" is ignored. max-age=3600 becomes one
// hour.
TEST_F(AgentServiceTest, GetPublicKeysAndSpecs) {
  service_->Push(
      "GET /agent-api/v1/public-keys",
      Reply{200,
            R"({"publicKeys":[{"publicKey":"K","SIGNATURE":"S","expires":"20300101","x":1}]})",
            "application/json",
            {{"Cache-Control", "max-age=3600"}}});
  auto keys = api_->GetPublicKeys();
  ASSERT_TRUE(keys.ok()) << keys.status().message();
  ASSERT_EQ(keys->keychain->PublicKeys.size(), 1u);
  EXPECT_EQ(keys->keychain->PublicKeys[0].Signature, "S");
  EXPECT_EQ(keys->max_age, std::chrono::hours(1));
  EXPECT_EQ(service_->Requests()[0].BasicAuth(), "client-id:client-token");

  // A charset parameter fails the exact Content-Type check, and 204 reaches get's status error.
  // The 401 and 404 messages come from the client.
  struct {
    Reply reply;
    std::string want;
  } failures[] = {
      {Reply{200, "{}", "application/json; charset=utf-8"},
       "API answered with wrong Content-Type. Got 'application/json; charset=utf-8'. Expected "
       "'application/json'"},
      {Reply{204, "", ""}, "Can not fetch public keys, response status code: 204"},
      {Reply{401, "", "application/json"}, "The Korvane API rejected your credentials."},
      {Reply{404, "", "application/json"}, "The Korvane API answered with an error 404."},
  };
  for (const auto& f : failures) {
    service_->Push("GET /agent-api/v1/public-keys", f.reply);
    EXPECT_EQ(api_->GetPublicKeys().status().message(), f.want);
  }
  // Non-JSON text and numbers outside the range of a double make the fetch fail.
  for (const char* body :
       {"<html>", R"({"publicKeys":[{"publicKey":"K","expires":1e400}]})", "-1e400"}) {
    service_->Push("GET /agent-api/v1/public-keys", Reply{200, body, "application/json"});
    EXPECT_FALSE(api_->GetPublicKeys().ok()) << body;
  }

  // This reply passes get's Content-Type check. Without Cache-Control, max_age is 0.
  service_->Push("GET /agent-api/v3/specs", Reply{200, R"({"languages":{}})"});
  auto spec = api_->GetSpecs("v3");
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->body, R"({"languages":{}})");
  EXPECT_EQ(spec->max_age, Duration(0));
}

TEST_F(AgentServiceTest, PostAPMTracesOutcomes) {
  std::string gz;
  io::StringWriter w(&gz);
  ASSERT_TRUE(Gzip("file-format: KorvaneApm\n", kDefaultCompression, &w).ok());
  // Credentials and a dropped count of 3 should appear as auth, the agent header and the
  // dropped-traces header.
  auto batch = NewAPMTracesBatch("env:token", gz, 3, clock_.WallNow());

  // With no pushed reply the server answers 204, so there is no body and the caller's version is
  // kept.
  auto r = api_->PostAPMTraces(*batch, "v1");  // 204 by default
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.config_version, "v1");
  EXPECT_FALSE(r.body.has_value());
  auto sent = service_->Requests("POST /apm");
  ASSERT_EQ(sent.size(), 1u);
  // The server inflates the gzip body, so it compares equal to the plain text.
  EXPECT_EQ(sent[0].body, "file-format: KorvaneApm\n");  // inflated by the stand-in
  EXPECT_EQ(sent[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(sent[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(sent[0].Header("Korvane-Apm-Config-Version"), "v1");
  EXPECT_EQ(sent[0].Header("Korvane-Apm-Dropped-Traces"), "3");
  EXPECT_EQ(sent[0].BasicAuth(), "env:token");
  EXPECT_EQ(sent[0].Header("X-Korvane-Agent"), "server-id:server-token");
  // Names go out in canonical form.
  int canonical = 0;
  for (const auto& [k, v] : sent[0].headers) {
    canonical += k == "Korvane-Apm-Config-Version" || k == "Korvane-Apm-Dropped-Traces" ||
                 k == "X-Korvane-Agent";
  }
  EXPECT_EQ(canonical, 3);

  // A 200 without a version header replaces config_version with "".
  service_->Push("POST /apm", Reply{200, R"({"sample_rate":1})"});
  r = api_->PostAPMTraces(*batch, "v1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.config_version, "");
  EXPECT_EQ(r.body.value_or(""), R"({"sample_rate":1})");

  // 429 maps to the rate-limit error; a value of 120 seconds is added to the clock, and the
  // caller's version is kept.
  service_->Push("POST /apm", Reply{429, "", "", {{"Retry-After", "120"}}});
  r = api_->PostAPMTraces(*batch, "v1");
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(StatusIs(r.error, ErrRateLimitReached()));
  EXPECT_EQ(r.retry_after, clock_.WallNow() + std::chrono::seconds(120));
  EXPECT_EQ(r.config_version, "v1");

  // The date form gives that exact wall time, with no dependence on the clock.
  service_->Push("POST /apm",
                 Reply{503, "", "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}});
  r = api_->PostAPMTraces(*batch, "");
  EXPECT_EQ(r.retry_after, WallTime(std::chrono::seconds(1445412480)));
  // Without Retry-After, retry_after stays unset.
  service_->Push("POST /apm", Reply{503, "", ""});
  EXPECT_FALSE(api_->PostAPMTraces(*batch, "").retry_after.has_value());
  // Far off either way, in either form: bounded before it meets a clock.
  const std::pair<std::string, WallTime> far[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", clock_.WallNow() + kMaxRetryAfter},
      {"Mon, 01 Jan 0001 00:00:00 GMT", WallTime{}},
      {"8589934591", clock_.WallNow() + kMaxRetryAfter},
      {"-8589934591", clock_.WallNow()},
  };
  // A far-future date and a huge number of seconds both stop at now+kMaxRetryAfter, a very early
  // date gives the epoch, and negative seconds give now.
  for (const auto& [value, want] : far) {
    service_->Push("POST /apm", Reply{503, "", "", {{"Retry-After", value}}});
    EXPECT_EQ(api_->PostAPMTraces(*batch, "").retry_after, want) << value;
  }

  // Without credentials the client's own apply.
  service_->ClearRequests();
  // No credentials: the client's own auth, no agent header, and a dropped count of "0".
  auto anon = NewAPMTracesBatch("", gz, 0, clock_.WallNow());
  EXPECT_TRUE(api_->PostAPMTraces(*anon, "").error.ok());
  EXPECT_EQ(service_->Requests()[0].BasicAuth(), "client-id:client-token");
  EXPECT_FALSE(service_->Requests()[0].HasHeader("X-Korvane-Agent"));
  EXPECT_EQ(service_->Requests()[0].Header("Korvane-Apm-Dropped-Traces"), "0");

  // Refused by the limiter: no status.
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
  // Sets the client's limiter so that the next request is refused before it is sent: no response,
  // status 0, ErrCannotSend, and the caller's version kept.
  client_->limiter()->Update(10, 0, 8, reset);
  r = api_->PostAPMTraces(*batch, "v9");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(StatusIs(r.error, ErrCannotSend()));
  EXPECT_EQ(r.config_version, "v9");
}

// The query parameters are sent as fixed. A 500 turns into the client's error message with no body
// returned.
TEST_F(AgentServiceTest, RequestProfileQueries) {
  service_->Push("POST /agent-api/v1/signatures", Reply{200, R"({"signatures":[]})"});
  auto body = api_->RequestProfileQueries("env:token");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"signatures":[]})");
  auto r = service_->Requests("POST /agent-api/v1/signatures");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].query, "expires=43200&qty=50");
  EXPECT_EQ(r[0].BasicAuth(), "env:token");
  EXPECT_EQ(r[0].Header("X-Korvane-Agent"), "server-id:server-token");
  service_->Push("POST /agent-api/v1/signatures", Reply{500, ""});
  EXPECT_EQ(api_->RequestProfileQueries("").status().message(),
            "The Korvane API responded with an error 500. Our engineers are looking into that.");
}

// Reads of 3 return 3 and then 2, a read of 0 returns 0 once all is read, and a read of 3 then
// returns end of stream.
TEST(ProfileRequestTest, ReadsLikeAByteBuffer) {
  auto r = NewProfileRequest("abcde", "", "", "", "", "", "", "", "", "x", "", "", "", "");
  EXPECT_EQ(r->agentIds, "x");
  char buf[3];
  EXPECT_EQ(*r->Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(*r->Read(buf, 3), 2u);
  EXPECT_EQ(*r->Read(buf, 0), 0u);
  EXPECT_TRUE(r->Read(buf, 3).status().IsEndOfStream());
}

}  // namespace
}  // namespace korvane::http
