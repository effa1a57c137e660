// Copyright korvane authors.
#include "client/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "client/http/agent_service.h"
#include "testing/loopback.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::http {
namespace {

using standin::Reply;
using standin::StandIn;
using testing::RawHttpPeer;
using testing::StatusIs;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StandIn::Start({});
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);
  }
  std::shared_ptr<Client> client(Client::Options options = {}) {
    return NewClient("agent", "secret", std::chrono::seconds(5), log_.logger(), nullptr,
                     std::nullopt, options);
  }
  Request get(const std::string& path) {
    Request r;
    r.url = service_->URL() + path;
    return r;
  }

  korvane::testing::CapturedLog log_{""};
  std::unique_ptr<StandIn> service_;
};

TEST_F(ClientTest, DefaultHeadersAndCredentials) {
  Client::Options options;
  options.user_agent = "korvane-test/1.0 (linux)";
  auto c = client(options);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_auth, want_ct, want_ua;
  } cases[] = {
      {"defaults", {}, "agent:secret", "application/json", "korvane-test/1.0 (linux)"},
      {"caller's values kept",
       {{"Content-Type", "text/plain"},
        {"User-Agent", "mine"},
        {"Authorization", "Basic " + Base64Encode("p:q")}},
       "p:q",
       "text/plain",
       "mine"},
      {"bearer replaced",
       {{"Authorization", "Bearer xyz"}},
       "agent:secret",
       "application/json",
       "korvane-test/1.0 (linux)"},
      {"basic without colon replaced",
       {{"Authorization", "basic " + Base64Encode("nocolon")}},
       "agent:secret",
       "application/json",
       "korvane-test/1.0 (linux)"},
  };
  for (const auto& cs : cases) {
    service_->ClearRequests();
    Request r = get("/agent-api/v3/specs");
    for (const auto& [k, v] : cs.headers) r.header.Set(k, v);
    DoResult res = c->Do(r);
    ASSERT_TRUE(res.error.ok()) << cs.name << ": " << res.error.message();
    auto got = service_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].BasicAuth(), cs.want_auth) << cs.name;
    EXPECT_EQ(got[0].Header("Content-Type"), cs.want_ct) << cs.name;
    EXPECT_EQ(got[0].Header("User-Agent"), cs.want_ua) << cs.name;
    EXPECT_FALSE(got[0].HasHeader("Accept-Encoding")) << cs.name;
    EXPECT_FALSE(got[0].HasHeader("Expect")) << cs.name;
  }
  // A line break in a value cannot add a header of its own.
  service_->ClearRequests();
  Request inj = get("/agent-api/v3/specs");
  inj.header.Set("X-Korvane-Agent", "id:tok\r\nX-Injected: 1");
  ASSERT_TRUE(c->Do(inj).error.ok());
  EXPECT_FALSE(service_->Requests()[0].HasHeader("X-Injected"));
  EXPECT_EQ(service_->Requests()[0].Header("X-Korvane-Agent"), "id:tok  X-Injected: 1");
  // Empty credentials still send a Basic header with a lone colon; a client
  // built without a User-Agent sends the default one.
  auto anon = NewClient("", "", std::chrono::seconds(5), log_.logger());
  service_->ClearRequests();
  ASSERT_TRUE(anon->Do(get("/agent-api/v3/specs")).error.ok());
  EXPECT_EQ(service_->Requests()[0].Header("Authorization"), "Basic Og==");
  EXPECT_EQ(service_->Requests()[0].Header("User-Agent"), "KorvaneAgent");
}

TEST_F(ClientTest, ErrorStatusesMapToFixedTexts) {
  auto c = client();
  struct Case {
    int status;
    std::string body;
    std::string want;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {404, R"({"message":"gone"})", "The Korvane API answered with an error 404.", ""},
      {401, "", "The Korvane API rejected your credentials.",
       "The Korvane API answered with a 401 HTTP error ()"},
      {403, R"({"message":"no"})", "The Korvane API rejected your credentials.",
       "The Korvane API answered with a 403 HTTP error (no)"},
      {413, "", "The Korvane API rejected your payload because it's too big.", "413 HTTP error"},
      {429, "", "The Korvane API rate limit reached.", "429 HTTP error"},
      {500, "", "The Korvane API responded with an error 500. Our engineers are looking into that.",
       "500 HTTP error"},
      {502, "", "The Korvane API is currently unavailable.", "502 HTTP error"},
      {503, "", "The Korvane API is currently unavailable.", "503 HTTP error"},
      {504, "", "The Korvane API is currently unavailable.", "504 HTTP error"},
      {501, "", "The Korvane API answered with a 501 HTTP error ()", "501 HTTP error ()"},
      {418, R"({"message":"x"})", "The Korvane API answered with a 418 HTTP error (x)",
       "418 HTTP error (x)"},
      {418, "not json", "The Korvane API answered with a 418 HTTP error ()", "418 HTTP error ()"},
      {418, R"({"message":"100%s %d %v"})",
       "The Korvane API answered with a 418 HTTP error (100%s %d %v)", "(100%s %d %v)"},
      // A number past a double's range makes the body unreadable, not the process end.
      {418, R"({"message":"x","n":1e400})", "The Korvane API answered with a 418 HTTP error ()",
       "418 HTTP error ()"},
      // A line break from the service cannot forge a log line of its own.
      {418, R"({"message":"x\nERROR: forged\r\n"})",
       R"(The Korvane API answered with a 418 HTTP error (x\nERROR: forged\r\n))",
       R"(418 HTTP error (x\nERROR: forged\r\n))"},
  };
  // The statuses that answer with a fixed error; callers tell those apart with Is.
  const std::map<int, Status> fixed = {
      {404, ErrNotFound()},      {401, ErrCredentials()},      {403, ErrCredentials()},
      {413, ErrPayloadTooBig()}, {429, ErrRateLimitReached()}, {500, ErrInternal()},
      {502, ErrUnavailable()},   {503, ErrUnavailable()},      {504, ErrUnavailable()},
  };
  for (const auto& cs : cases) {
    const size_t before = log_.text().size();
    service_->Push("GET /x", Reply{cs.status, cs.body, "application/json", {{"Retry-After", "7"}}});
    DoResult res = c->Do(get("/x"));
    EXPECT_EQ(res.error.message(), cs.want) << cs.status;
    if (auto it = fixed.find(cs.status); it != fixed.end()) {
      EXPECT_TRUE(StatusIs(res.error, it->second)) << cs.status;
    } else {
      EXPECT_EQ(res.error.kind(), nullptr) << cs.status;
    }
    ASSERT_NE(res.response, nullptr) << cs.status;
    EXPECT_EQ(res.response->status, cs.status);
    EXPECT_EQ(res.response->header.Get("retry-after"), "7");  // headers stay readable
    EXPECT_TRUE(res.response->body.empty());                  // the body is closed
    const std::string logged = log_.text().substr(before);
    if (cs.logged.empty()) {
      EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(cs.logged), std::string::npos) << logged;
    }
  }
  EXPECT_TRUE(StatusIs(c->Do(get("/missing")).error, ErrNotFound()));
  EXPECT_FALSE(log_.Contains("\nERROR: forged")) << log_.text();
}

TEST(ClientErrors, EachFixedErrorIsToldApartByItsKind) {
  const Status* all[] = {&ErrCannotSend(),    &ErrCredentials(),       &ErrNotFound(),
                         &ErrPayloadTooBig(), &ErrRateLimitReached(),  &ErrInternal(),
                         &ErrUnavailable(),   &ErrRateLimitedByAgent()};
  for (size_t i = 0; i < std::size(all); ++i) {
    for (size_t j = 0; j < std::size(all); ++j) {
      EXPECT_EQ(all[i]->Is(*all[j]), i == j)
          << all[i]->message() << " against " << all[j]->message();
    }
  }
  // A later attempt may succeed after these: the retries that test the code
  // alone still see all four alike.
  for (const Status* s :
       {&ErrCannotSend(), &ErrRateLimitReached(), &ErrUnavailable(), &ErrRateLimitedByAgent()}) {
    EXPECT_EQ(s->code(), StatusCode::kUnavailable) << s->message();
  }
}

TEST_F(ClientTest, RateLimiterRefusalSendsNothing) {
  auto c = client();
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
  service_->Push("GET /x", Reply{200,
                                 "{}",
                                 "application/json",
                                 {{"X-Rate-Limit-Limit", "10"},
                                  {"X-Rate-Limit-Remaining", "0"},
                                  {"X-Rate-Limit-Reset", std::to_string(reset)}}});
  ASSERT_TRUE(c->Do(get("/x")).error.ok());
  service_->ClearRequests();
  DoResult res = c->Do(get("/x"));
  EXPECT_TRUE(StatusIs(res.error, ErrCannotSend()));
  EXPECT_EQ(res.response, nullptr);
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_TRUE(log_.Contains("Error sending request to Korvane API: Rate limited by Agent"));
  EXPECT_EQ(c->limiter()->Remaining(), 0);  // not updated by the refusal
}

TEST_F(ClientTest, RefusalEndsWhenTheAnnouncedResetPasses) {
  FakeClock clock;
  TimerService timers(&clock);
  auto c = NewClient("agent", "secret", std::chrono::seconds(5), log_.logger(), nullptr,
                     std::nullopt, {}, ratelimiter::NewRateLimiter(&clock, &timers));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  service_->Push("GET /x", Reply{200,
                                 "{}",
                                 "application/json",
                                 {{"X-Rate-Limit-Limit", "10"},
                                  {"X-Rate-Limit-Remaining", "0"},
                                  {"X-Rate-Limit-Reset", std::to_string(now + 60)}}});
  ASSERT_TRUE(c->Do(get("/x")).error.ok());
  EXPECT_TRUE(StatusIs(c->Do(get("/x")).error, ErrCannotSend()));
  clock.Advance(std::chrono::seconds(61));
  service_->Push("GET /x", Reply{200, "{}"});
  EXPECT_TRUE(c->Do(get("/x")).error.ok());
  EXPECT_EQ(service_->Requests("GET /x").size(), 2u);
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(timers.pending(), 0u);  // the limiter's tick is stopped
}

// A service that announces a reset far ahead, with nothing remaining or a
// negative concurrency, refuses requests for a day at most, not until a restart.
TEST_F(ClientTest, AnnouncedResetIsAtMostADayAhead) {
  const std::string never = std::to_string(INT64_MAX);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;  // reset: seconds ahead, or never
  } cases[] = {
      {"nothing remaining for a year",
       {{"X-Rate-Limit-Limit", "10"},
        {"X-Rate-Limit-Remaining", "0"},
        {"X-Rate-Limit-Reset", "31536000"}}},
      {"nothing remaining at the end of time",
       {{"X-Rate-Limit-Limit", "10"},
        {"X-Rate-Limit-Remaining", "0"},
        {"X-Rate-Limit-Reset", never}}},
      {"negative concurrency for a year",
       {{"X-Rate-Limit-Concurrent", "-1"}, {"X-Rate-Limit-Reset", "31536000"}}},
  };
  for (auto& c : cases) {
    FakeClock clock;
    TimerService timers(&clock);
    auto client = NewClient("agent", "secret", std::chrono::seconds(5), log_.logger(), nullptr,
                            std::nullopt, {}, ratelimiter::NewRateLimiter(&clock, &timers));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
            .count();
    for (auto& [name, value] : c.headers) {
      if (name == "X-Rate-Limit-Reset" && value != never)
        value = std::to_string(now + std::stoll(value));
    }
    service_->ClearRequests();
    service_->Push("GET /x", Reply{200, "{}", "application/json", c.headers});
    ASSERT_TRUE(client->Do(get("/x")).error.ok()) << c.name;
    EXPECT_EQ(client->limiter()->Reset(), now + 86400) << c.name;
    clock.Advance(std::chrono::hours(24));
    EXPECT_TRUE(StatusIs(client->Do(get("/x")).error, ErrCannotSend())) << c.name;
    clock.Advance(std::chrono::seconds(1));
    service_->Push("GET /x", Reply{200, "{}"});
    EXPECT_TRUE(client->Do(get("/x")).error.ok()) << c.name;
    EXPECT_EQ(service_->Requests("GET /x").size(), 2u) << c.name;
    ASSERT_TRUE(client->Close().ok());
  }
}

TEST_F(ClientTest, RedirectsStayOnTheOrigin) {
  auto other = StandIn::Start({});
  ASSERT_TRUE(other.ok());
  auto c = client();

  // Same origin: followed, with the credentials, a 302 POST turning into a GET.
  service_->Push("POST /old", Reply{302, "", "", {{"Location", "/new?a=1"}}});
  service_->Push("GET /new", Reply{200, "{}"});
  Request post = get("/old");
  post.method = "POST";
  post.body = "x";
  DoResult res = c->Do(post);
  ASSERT_TRUE(res.error.ok()) << res.error.message();
  auto got = service_->Requests("GET /new");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "a=1");
  EXPECT_EQ(got[0].BasicAuth(), "agent:secret");

  // Another origin, or the same host over another scheme: not followed, nothing sent there.
  for (const std::string& target :
       {(*other)->URL() + "/steal", std::string("https://127.0.0.1:1/steal")}) {
    service_->Push("GET /away", Reply{302, "", "", {{"Location", target}}});
    Request r = get("/away");
    r.header.Set("X-Korvane-Agent", "id:token");
    res = c->Do(r);
    EXPECT_EQ(res.error.message(), "The Korvane API answered with a 302 HTTP error ()") << target;
    ASSERT_NE(res.response, nullptr);
    EXPECT_EQ(res.response->status, 302);
  }
  EXPECT_TRUE((*other)->Requests().empty());

  // A loop on the origin ends.
  service_->SetDefault("GET /loop", Reply{302, "", "", {{"Location", "/loop"}}});
  EXPECT_TRUE(StatusIs(c->Do(get("/loop")).error, ErrCannotSend()));
  EXPECT_EQ(service_->Requests("GET /loop").size(), 10u);
}

TEST_F(ClientTest, AnswersAreCappedAndStallsEnd) {
  Client::Options options;
  options.max_body = 1000;
  options.stall_timeout = std::chrono::seconds(1);
  auto c = client(options);
  service_->Push("GET /big", Reply{200, std::string(1001, 'a'), "text/plain"});
  EXPECT_TRUE(StatusIs(c->Do(get("/big")).error, ErrCannotSend()));
  EXPECT_TRUE(log_.Contains("the answer is larger than 1000 bytes"));
  service_->Push("GET /ok", Reply{200, std::string(1000, 'a'), "text/plain"});
  EXPECT_TRUE(c->Do(get("/ok")).error.ok());

  service_->Push("GET /stall",
                 Reply{200, std::string(100, 'a'), "text/plain", {}, {}, /*stall=*/true});
  EXPECT_TRUE(StatusIs(c->Do(get("/stall")).error, ErrCannotSend()));
  EXPECT_TRUE(log_.Contains("no data received or sent for 1s")) << log_.text();
}

// The stall limit is "no new byte for that long", on the client's clock; a peer
// that drips bytes is ended by the limit on the whole exchange.
TEST(ClientLimitsTest, StallAndExchangeLimitsOnTheClientsClock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Duration stall, exchange, step;
    bool drip;  // one byte per step
    std::string want;
    Duration request{0};  // the request's own limit
  } cases[] = {
      {"silent peer", 10s, 60s, 1s, false, "no data received or sent for 10s"},
      {"sub-second stall", 500ms, 60s, 100ms, false, "no data received or sent for 500ms"},
      {"slow drip", 10s, 60s, 1s, true, "the exchange took longer than 1m0s"},
      {"slow drip, sub-second limit", 10s, 1500ms, 100ms, true,
       "the exchange took longer than 1.5s"},
      {"slow drip, the request's tighter limit", 10s, 1h, 1s, true,
       "the exchange took longer than 2m0s", 2min},
      {"slow drip, the request's looser limit", 10s, 60s, 1s, true,
       "the exchange took longer than 1m0s", 2min},
      {"slow drip, the request's limit only", 10s, 0s, 1s, true,
       "the exchange took longer than 2m0s", 2min},
  };
  for (const Case& cs : cases) {
    FakeClock clock;
    testing::CapturedLog log;
    Client::Options options;
    options.stall_timeout = cs.stall;
    options.exchange_timeout = cs.exchange;
    options.clock = &clock;
    auto c =
        NewClient("a", "b", std::chrono::seconds(5), log.logger(), nullptr, std::nullopt, options);
    RawHttpPeer peer;
    Request r;
    r.url = peer.URL() + "/x";
    r.exchange_timeout = cs.request;
    auto call = std::async(std::launch::async, [&] { return c->Do(r); });
    ASSERT_TRUE(peer.Accept()) << cs.name;
    peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nabc");
    const MonoTime start = clock.Now();
    // A generous bound on the wait only; nothing asserts how long it took.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (call.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < giveUp) {
      if (cs.drip) peer.Send("x");
      clock.Advance(cs.step);
    }
    peer.Close();  // ends the exchange whatever happened
    DoResult res = call.get();
    EXPECT_TRUE(StatusIs(res.error, ErrCannotSend())) << cs.name;
    EXPECT_TRUE(log.Contains(cs.want)) << cs.name << ": " << log.text();
    Duration limit = cs.exchange;
    if (cs.request > 0s && (limit <= 0s || cs.request < limit)) limit = cs.request;
    EXPECT_GE(clock.Now() - start, cs.drip ? limit : cs.stall) << cs.name;
  }
}

// A program that ends cancels what its client still exchanges, and whatever it
// would start later.
TEST_F(ClientTest, CancelEndsTheExchangeUnderWayAndLaterOnes) {
  std::stop_source ending;
  Client::Options options;
  options.cancel = ending.get_token();
  auto c = client(options);
  RawHttpPeer peer;
  Request r;
  r.url = peer.URL() + "/slow";
  auto call = std::async(std::launch::async, [&] { return c->Do(r); });
  ASSERT_TRUE(peer.Accept());  // in progress, and the peer never answers
  ending.request_stop();
  EXPECT_TRUE(StatusIs(call.get().error, ErrCannotSend()));
  EXPECT_TRUE(log_.Contains("the exchange was cancelled: the program is ending")) << log_.text();
  log_.Clear();
  EXPECT_TRUE(StatusIs(c->Do(get("/later")).error, ErrCannotSend()));
  EXPECT_TRUE(log_.Contains("the exchange was cancelled")) << log_.text();
}

// Trace uploads end at their own limit, well before the hour that a large
// profile upload may need: a peer that drips its answer holds a sender briefly.
TEST(ClientLimitsTest, TraceUploadsEndAtTheirOwnLimit) {
  using namespace std::chrono_literals;
  FakeClock clock;
  testing::CapturedLog log;
  Client::Options options;
  options.clock = &clock;
  auto c = NewClient("a", "b", 5s, log.logger(), nullptr, std::nullopt, options);
  RawHttpPeer peer;
  setenv("KORVANE_APM_COLLECTOR", peer.URL().c_str(), 1);
  auto api = NewAgentService(peer.URL(), "id", "token", c);
  unsetenv("KORVANE_APM_COLLECTOR");
  EXPECT_EQ(api->apmExchangeTimeout(), kDefaultAPMExchangeTimeout);
  auto batch = NewAPMTracesBatch("env:tok", "gz", 0, clock.WallNow());
  auto call = std::async(std::launch::async, [&] { return api->PostAPMTraces(*batch, ""); });
  ASSERT_TRUE(peer.Accept());
  peer.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (call.wait_for(1ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    peer.Send(" ");
    clock.Advance(1s);
  }
  peer.Close();
  APMTracesResult res = call.get();
  EXPECT_EQ(res.status, 0) << "no answer: the sender retries";
  EXPECT_TRUE(log.Contains("the exchange took longer than 2m0s")) << log.text();
}

// A trace upload that the service took stays taken when its answer is too
// large to read, however the answer gives its length: the status comes back
// with the reason instead of a failure that would send the batch again.
TEST(ClientLimitsTest, TraceUploadAnswersPastTheCapKeepTheirStatus) {
  using namespace std::chrono_literals;
  const std::string big(1500, 'x');
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"announced length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1500\r\n\r\n" + big},
      {"until the end of the connection",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + big},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5dc\r\n" +
           big + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    Client::Options options;
    options.max_body = 1000;
    auto client = NewClient("a", "b", 5s, log.logger(), nullptr, std::nullopt, options);
    RawHttpPeer peer;
    setenv("KORVANE_APM_COLLECTOR", peer.URL().c_str(), 1);
    auto api = NewAgentService(peer.URL(), "id", "token", client);
    unsetenv("KORVANE_APM_COLLECTOR");
    auto batch = NewAPMTracesBatch("env:tok", "gz", 0, WallTime{});
    auto call = std::async(std::launch::async, [&] { return api->PostAPMTraces(*batch, "v1"); });
    ASSERT_TRUE(peer.Accept()) << c.name;
    peer.Send(c.answer);
    peer.Close();
    APMTracesResult res = call.get();
    EXPECT_TRUE(res.error.ok()) << c.name << ": " << res.error.message();
    EXPECT_EQ(res.status, 200) << c.name;
    ASSERT_TRUE(res.body.has_value()) << c.name;
    EXPECT_EQ(*res.body, "") << c.name;
    EXPECT_EQ(res.body_error.message(), "the answer is larger than 1000 bytes") << c.name;
    EXPECT_FALSE(log.Contains("Error sending request")) << c.name << "\n" << log.text();
  }
}

TEST_F(ClientTest, CloseWaitsForCallsInProgress) {
  auto c = client();
  RawHttpPeer peer;
  Request r;
  r.url = peer.URL() + "/slow";
  auto call = std::async(std::launch::async, [&] { return c->Do(r); });
  ASSERT_TRUE(peer.Accept());  // the request reached the peer: Do is in progress
  // The answer leaves only once Close has been called; its limits reach the
  // client's limiter inside Do, so they show whether Close waited for Do.
  std::atomic<bool> closing{false};
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
  std::thread answer([&] {
    while (!closing) std::this_thread::yield();
    peer.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "X-Rate-Limit-Limit: 10\r\nX-Rate-Limit-Remaining: 7\r\nX-Rate-Limit-Reset: " +
        std::to_string(reset) + "\r\n\r\n{}");
  });
  closing = true;
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(c->limiter()->Remaining(), 7);
  answer.join();
  EXPECT_TRUE(call.get().error.ok());
}

TEST_F(ClientTest, RefusedConnectionIsATransportFailure) {
  const std::string url = service_->URL();
  service_->Stop();
  auto c = client();
  Request r;
  r.url = url + "/x";
  EXPECT_TRUE(StatusIs(c->Do(r).error, ErrCannotSend()));
  EXPECT_TRUE(log_.Contains("Error sending request to Korvane API: "));
}

// The raw request head as a plain socket receives it (the stand-in's server
// drops headers with empty values, so it cannot show them).
TEST(ClientWireTest, EmptyHeaderValuesAreSent) {
  RawHttpPeer peer;
  std::thread server([&] {
    if (!peer.Accept()) return;
    peer.Send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    peer.Close();
  });
  korvane::testing::CapturedLog log{""};
  auto c = NewClient("a", "b", std::chrono::seconds(5), log.logger());
  Request r;
  r.method = "POST";
  r.url = peer.URL() + "/apm";
  r.header.Set("Korvane-APM-Config-Version", "");
  DoResult res = c->Do(r);
  server.join();
  ASSERT_TRUE(res.error.ok()) << res.error.message();
  const std::string& head = peer.head();
  EXPECT_NE(head.find("\r\nKorvane-Apm-Config-Version:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept"), std::string::npos) << head;  // no Accept nor Accept-Encoding
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Do(get("/agent-api/v3/specs")).error.ok());
  auto got = service_->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].remote_port, 0);
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(got[2].remote_port, got[0].remote_port);
}

TEST_F(ClientTest, PasswordsInAddressesAreNotLogged) {
  auto c = client();
  const std::string port = std::to_string(service_->port());
  Request r;
  r.url = "http://user:pass-word@127.0.0.1:" + port + "/agent-api/v3/specs";
  EXPECT_TRUE(c->Do(r).error.ok());
  EXPECT_EQ(service_->Requests()[0].BasicAuth(),
            "agent:secret");  // the client's own credentials win
  EXPECT_TRUE(log_.Contains("Sending request GET http://user:xxxxx@127.0.0.1:" + port +
                            "/agent-api/v3/specs"));
  auto gone = StandIn::Start({});
  ASSERT_TRUE(gone.ok());
  const std::string closed = std::to_string((*gone)->port());
  (*gone)->Stop();
  r.url = "http://user:pass-word@127.0.0.1:" + closed + "/x";
  EXPECT_TRUE(StatusIs(c->Do(r).error, ErrCannotSend()));
  EXPECT_TRUE(log_.Contains(
      "Error sending request to Korvane API: GET http://user:xxxxx@127.0.0.1:" + closed + "/x: "));
  EXPECT_FALSE(log_.Contains("pass-word")) << log_.text();

  struct {
    const char *in, *want;
  } cases[] = {{"https://a:b@h/x?q=c:d@e", "https://a:xxxxx@h/x?q=c:d@e"},
               {"https://a@h/x", "https://xxxxx@h/x"},
               {"https://h:443/p@q", "https://h:443/p@q"},
               {"https://a:b:c@d@h", "https://a:xxxxx@h"},
               {"not a url", "not a url"}};
  for (const auto& cs : cases) EXPECT_EQ(RedactURL(cs.in), cs.want) << cs.in;
}

// libcurl quotes a proxy setting it cannot read, as it was given, in its error
// text; the request fails before any connection is made.
TEST(ClientProxyTest, CredentialsInProxySettingsAreNotLogged) {
  struct {
    const char *proxy, *secret;
  } cases[] = {
      {"http://user:se/cr?et#x@127.0.0.1:9", "se/cr?et#x"},
      {"user:s3cr3t w0rd@127.0.0.1:9", "s3cr3t w0rd"},
      {"http://t0ken-abc@[::1", "t0ken-abc"},
      {"http://user:p%40ss%2Fw@[::1", "p%40ss%2Fw"},
  };
  for (const auto& cs : cases) {
    setenv("HTTP_PROXY", cs.proxy, 1);
    testing::CapturedLog log;
    auto c = NewClient("a", "b", std::chrono::seconds(5), log.logger());
    Request r;
    r.url = "http://korvane.example/x";
    EXPECT_TRUE(StatusIs(c->Do(r).error, ErrCannotSend())) << cs.proxy;
    unsetenv("HTTP_PROXY");
    EXPECT_TRUE(log.Contains("Unsupported proxy syntax in ")) << log.text();
    EXPECT_FALSE(log.Contains(cs.secret)) << log.text();
  }
}

}  // namespace
}  // namespace korvane::http
