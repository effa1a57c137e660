// Copyright korvane authors.

#include "client/probe/readwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/probe/protocol.h"
#include "testing/testing.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A ReadWriter on one end of a socketpair; the test plays the probe on the other.
struct Wire {
  Wire() {
    auto p = net::SocketPair();
    EXPECT_TRUE(p.ok());
    probe = std::move(p->first);
    agent = std::move(p->second);
    rw = std::make_unique<ReadWriter>(agent.get(), log.logger());
  }
  // Everything the agent side wrote so far.
  std::string Sent() {
    // Half-closing the agent side is what lets ReadToEnd see end of stream and return, so call
    // this once, after the last write; the ReadWriter cannot write on this Wire afterwards.
    EXPECT_TRUE(agent->CloseWrite().ok());
    net::BufferedReader br(probe.get());
    std::string out;
    EXPECT_TRUE(br.ReadToEnd(&out).ok());
    return out;
  }
  // With close left true the probe side is half-closed after the bytes, so a reader that wants
  // more than was sent gets end of stream instead of blocking; the ASSERTs return only from this
  // helper, not from the test.
  void Send(std::string_view bytes, bool close = true) {
    ASSERT_TRUE(probe->Write(bytes).ok());
    if (close) {
      ASSERT_TRUE(probe->CloseWrite().ok());
    }
  }
  // Parsing lines through the ReadWriter is what makes rw->request() non-null, so the tests call
  // this before they set request flags.
  void SetRequest(const std::vector<std::string>& lines) {
    ASSERT_TRUE(rw->ReadRequest(lines).ok());
  }

  testing::CapturedLog log;
  std::unique_ptr<net::Conn> probe, agent;
  std::unique_ptr<ReadWriter> rw;
};

// Arguments map in order to Continue, Progress, Wait, FeatureYml, FeatureComposerLock and
// FirstSample, which the cases below read positionally.
std::shared_ptr<const Response> cont(bool more, int64_t progress, std::chrono::nanoseconds wait,
                                     bool yml, bool lock, bool first) {
  auto r = std::make_shared<responseContinue>();
  r->Continue = more;
  r->Progress = progress;
  r->Wait = wait;
  r->FeatureYml = yml;
  r->FeatureComposerLock = lock;
  r->FirstSample = first;
  return r;
}

// The expected bytes show the wire rules: Wait goes out in milliseconds (2s gives wait=2000),
// progress and wait appear only with continue=true, the feature flags and first_sample only when
// true, and the keys line is lifetime, ';', then the keys joined by ','. A continue reply has no
// closing blank line; aborted and error replies end with one, and error replies carry no keys
// line.
TEST(WriteResponse, GoldenBytes) {
  struct Case {
    std::shared_ptr<const Response> response;
    std::vector<std::string> keys;
    int64_t lifetime;
    std::string wire;
  };
  const Case cases[] = {
      {cont(true, 33, 0s, false, false, true),
       {"RWQk", "RWQl"},
       3600,
       "Korvane-Response: continue=true&progress=33&wait=0&first_sample=true\n"
       "Korvane-Keys: 3600;RWQk,RWQl\n"},
      {cont(true, 66, 2s, false, false, false),
       {"k"},
       50400,
       "Korvane-Response: continue=true&progress=66&wait=2000\nKorvane-Keys: 50400;k\n"},
      {cont(false, 0, 0s, true, true, true),
       {},
       0,
       "Korvane-Response: continue=false&korvane_yml=true&composer_lock=true&first_sample=true\n"
       "Korvane-Keys: 0;\n"},
      {std::make_shared<responseAborted>(),
       {"k"},
       10,
       "Korvane-Response: continue=false\nKorvane-Keys: 10;k\n\n"},
      {std::make_shared<responseError>(203, "Error while reading headers: unknown protocol"),
       {"k"},
       10,
       "Korvane-Error: 203 Error while reading headers: unknown protocol\n\n"},
      {std::make_shared<responseError>(207, "Cancelling as requested"),
       {},
       0,
       "Korvane-Error: 207 Cancelling as requested\n\n"},
      {std::make_shared<responseError>(208, "Profile Acquisition Timeout",
                                       cont(true, 40, 1s, false, false, false)),
       {"k"},
       10,
       "Korvane-Error: 208 Profile Acquisition Timeout\n"
       "Korvane-Response: continue=true&progress=40&wait=1000\n\n"},
  };
  // Each case needs a fresh Wire, because Sent closes the agent's write side.
  for (const auto& c : cases) {
    Wire w;
    ASSERT_TRUE(w.rw->WriteResponse(*c.response, c.keys, c.lifetime).ok());
    EXPECT_EQ(w.Sent(), c.wire);
  }
}

// The logged Wait is the millisecond count (1500ms shows as 1500); errors are logged twice, at
// DEBUG as a message and at TRACE as the raw header.
TEST(WriteResponse, LogsTheReply) {
  Wire w;
  ASSERT_TRUE(w.rw->WriteResponse(*cont(true, 10, 1500ms, true, false, true), {}, 1).ok());
  ASSERT_TRUE(w.rw->WriteResponse(responseError(206, "Buffer already full"), {}, 1).ok());
  EXPECT_THAT(w.log.text(),
              HasSubstr("DEBUG: Sending to probe response: Continue: true Progress: 10 "
                        "KorvaneYml: true ComposerLock: false FirstSample: true Wait: 1500"));
  EXPECT_THAT(w.log.text(), HasSubstr("DEBUG: Sending error to probe: 206 Buffer already full"));
  EXPECT_THAT(w.log.text(), HasSubstr("TRACE: Sending raw header: 206 Buffer already full"));

  // The refused signature goes to the probe whole, to the log as a prefix.
  Wire w2;
  // A separate Wire keeps this log free of the earlier lines, so the masking checks see only this
  // reply.
  ASSERT_TRUE(
      w2.rw->WriteResponse(responseError(205, "Signature 'RWQsecretsig' is invalid"), {}, 1).ok());
  EXPECT_EQ(w2.Sent(), "Korvane-Error: 205 Signature 'RWQsecretsig' is invalid\n\n");
  // In the log the signature keeps its first four characters followed by "****", while the bytes
  // to the probe stay unmasked.
  EXPECT_THAT(w2.log.text(),
              HasSubstr("DEBUG: Sending error to probe: 205 Signature 'RWQs****' is invalid"));
  EXPECT_THAT(w2.log.text(),
              HasSubstr("TRACE: Sending raw header: 205 Signature 'RWQs****' is invalid"));
  EXPECT_THAT(w2.log.text(), Not(HasSubstr("secretsig")));
}

TEST(WriteResponse, FailedWriteIsLoggedAndReturned) {
  Wire w;
  // The peer is closed, but a write into the socket buffer can still succeed before the failure
  // shows, so the loop writes up to three times and stops at the first failure.
  w.probe->Close();
  Status st;
  for (int i = 0; i < 3 && st.ok(); i++) st = w.rw->WriteResponse(responseAborted(), {}, 1);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(w.log.text(), HasSubstr("ERROR: Error while writing to probe:"));
}

configuration::Configuration sampleConfiguration() {
  configuration::Configuration c;
  c.ConfigurationEntries = {"memory_limit", "opcache.enable"};
  c.RuntimeConstants = {"PHP_VERSION", "App\\Kernel::VERSION"};
  c.InstrumentedFunctions = {{"PDO::exec", "1"}, {"curl_exec", "1,2.url"}};
  c.TimespanSelectors = {"=App\\Checkout::run", "^Twig\\"};
  return c;
}

// The cases fix the order Ini, Const, Fn-Args, Timespan: with no request only the closing blank
// line goes out, Fn-Args lines go out whenever a request is set, Ini and Const lines only with
// SendConfigGathering, and Timespan lines only with SendTimespan.
TEST(WriteHeaderSection, GoldenBytes) {
  struct Case {
    std::vector<std::string> request;  // empty: no request parsed
    bool config, timespan;
    std::string wire;
  };
  // Each instrumented function is written as its name, one blank and its argument spec.
  const std::string fns = "Korvane-Fn-Args: PDO::exec 1\nKorvane-Fn-Args: curl_exec 1,2.url\n";
  const Case cases[] = {
      {{}, false, false, "\n"},
      {{"Korvane-Query: signature=s"}, false, false, fns + "\n"},
      {{"Korvane-Query: signature=s"},
       true,
       false,
       "Korvane-Ini: memory_limit\nKorvane-Ini: opcache.enable\nKorvane-Const: PHP_VERSION\n"
       "Korvane-Const: App\\Kernel::VERSION\n" +
           fns + "\n"},
      {{"Korvane-Query: signature=s"},
       true,
       true,
       "Korvane-Ini: memory_limit\nKorvane-Ini: opcache.enable\nKorvane-Const: PHP_VERSION\n"
       "Korvane-Const: App\\Kernel::VERSION\n" +
           fns + "Korvane-Timespan: =App\\Checkout::run\nKorvane-Timespan: ^Twig\\\n\n"},
      {{"Korvane-Query: signature=s"},
       false,
       true,
       fns + "Korvane-Timespan: =App\\Checkout::run\nKorvane-Timespan: ^Twig\\\n\n"},
  };
  for (const auto& c : cases) {
    Wire w;
    // The flags can be set only after a request is parsed; without one request() is null.
    if (!c.request.empty()) {
      w.SetRequest(c.request);
      w.rw->request()->SendConfigGathering = c.config;
      w.rw->request()->SendTimespan = c.timespan;
    }
    ASSERT_TRUE(w.rw->WriteHeaderSection(sampleConfiguration()).ok());
    EXPECT_EQ(w.Sent(), c.wire);
  }
}

TEST(WriteHeaderSection, ValuesNeverSplitLines) {
  Wire w;
  w.SetRequest({"Korvane-Query: signature=s"});
  w.rw->request()->SendTimespan = true;
  configuration::Configuration c;
  c.InstrumentedFunctions = {{"evil\nKorvane-Ini: x", "1"}};
  c.TimespanSelectors = {"=a\r\n"};
  ASSERT_TRUE(w.rw->WriteHeaderSection(c).ok());
  // Line feeds and carriage returns inside names and selectors are percent-encoded (%0A, %0D), so
  // one value cannot start another header line.
  EXPECT_EQ(w.Sent(), "Korvane-Fn-Args: evil%0AKorvane-Ini: x 1\nKorvane-Timespan: =a%0D%0A\n\n");
}

TraceReplyConfig sampleTraceConfig() {
  TraceReplyConfig c;
  c.ProbeConfigVersion = "v1";
  c.AgentConfigVersion = "v2";
  // Each key page is given as id, HTTP method, matcher type, pattern and profile flag; the wire
  // order below differs from this.
  c.KeyPages = {{"kp1", "GET", "uri", "/checkout", true}, {"kp2", "POST", "regex", "^/api", false}};
  c.Timespans = {"=PDO::exec"};
  c.FunctionArgs = {{"curl_exec", "1"}};
  c.SampleRate = 0.25;
  c.ExtendedSampleRate = 0.001;
  c.SpanTimeThreshold = 5;
  c.BrowserKey = "bk";
  return c;
}

// When the agent and probe config versions differ, update_config=true and the whole configuration
// follows the status line; key-page blocks are bracketed by "key-page(" and ")".
TEST(WriteAPMResponse, GoldenBytes) {
  const std::string full =
      "status: success=true&update_config=true\n"
      "config-version: v2\n"
      "key-page(\nid: kp1\nmatcher-type: uri\nmatcher-pattern: /checkout\nhttp-method: GET\n"
      "profile: true\n)\n"
      "key-page(\nid: kp2\nmatcher-type: regex\nmatcher-pattern: ^/api\nhttp-method: POST\n"
      "profile: false\n)\n"
      "timespan: =PDO::exec\n"
      "fn-args: curl_exec 1\n"
      "sample-rate: 0.25\n"
      "extended-sample-rate: 0.001\n"
      "timespan-time-threshold: 5\n"
      "browser-key: bk\n\n";
  {
    Wire w;
    ASSERT_TRUE(w.rw->WriteAPMResponse(sampleTraceConfig(), Status::OK()).ok());
    EXPECT_EQ(w.Sent(), full);
  }
  {
    Wire w;
    auto c = sampleTraceConfig();
    // Equal versions mean the probe is up to date: only the status line and the closing blank line
    // go out.
    c.AgentConfigVersion = "v1";
    ASSERT_TRUE(w.rw->WriteAPMResponse(c, Status::OK()).ok());
    std::string sent = w.Sent();
    EXPECT_EQ(sent, "status: success=true&update_config=false\n\n");
    // 41 bytes of status line with its line feed, plus the 1-byte closing blank line.
    EXPECT_EQ(sent.size(), 42u);
  }
  {
    // An empty version always gets the whole configuration, also when both are empty.
    Wire w;
    TraceReplyConfig c;
    c.SampleRate = 1;
    ASSERT_TRUE(w.rw->WriteAPMResponse(c, Status::OK()).ok());
    EXPECT_EQ(w.Sent(),
              "status: success=true&update_config=true\nconfig-version: \nsample-rate: 1\n"
              "extended-sample-rate: 0\ntimespan-time-threshold: 0\n\n");
  }
  {
    Wire w;
    // An error status is sent form-encoded with the keys in sorted order (error before success): a
    // blank becomes '+', ':' becomes %3A and a quote %27; no configuration follows.
    ASSERT_TRUE(w.rw->WriteAPMResponse(sampleTraceConfig(),
                                       Error("Invalid APM payload: 'timestamp' is required"))
                    .ok());
    EXPECT_EQ(w.Sent(),
              "status: error=Invalid+APM+payload%3A+%27timestamp%27+is+required&success=false\n\n");
  }
}

TEST(WriteAPMRequestProfileQueryResponse, GoldenBytes) {
  {
    Wire w;
    ASSERT_TRUE(w.rw->WriteAPMRequestProfileQueryResponse("a=1&signature=s").ok());
    EXPECT_EQ(w.Sent(), "status: success=true\nkorvane-query: a=1&signature=s\n\n");
  }
  {
    Wire w;
    ASSERT_TRUE(w.rw->WriteAPMRequestProfileQueryResponse("").ok());
    // An empty query is reported as success=false with no query line.
    EXPECT_EQ(w.Sent(), "status: success=false\n\n");
  }
}

// Lines are trimmed of blanks and tabs at both ends, and a line that is empty after trimming ends
// the payload, so in "a\n \t \nb\n" the b is never read; a stream that ends before that blank line
// fails with "EOF".
TEST(ReadPayload, Forms) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    std::string error;
  };
  const Case cases[] = {
      {"  Korvane-Query: x \t\n\tKorvane-Probe: y\n\n",
       {"Korvane-Query: x", "Korvane-Probe: y"},
       ""},
      {"a\n \t \nb\n", {"a"}, ""},
      {"a\r\n\r\n", {"a"}, ""},
      {"\n", {}, ""},
      {"a\nb\n", {}, "EOF"},
      {"a\nb", {}, "EOF"},
      {std::string(kMaxPayloadLine + 1, 'x') + "\n\n", {}, "line too long"},
      {[] {
         std::string many;
         for (int i = 0; i < 150000; i++) many += "a\n";
         return many + "\n";
       }(),
       {},
       "payload too large"},
  };
  for (const auto& c : cases) {
    Wire w;
    // The input is written from another thread because the largest case exceeds what the socket
    // buffer holds, and the write would block until ReadPayload drains it.
    std::thread sender([&] { w.Send(c.input); });
    auto lines = w.rw->ReadPayload();
    sender.join();
    if (c.error.empty()) {
      ASSERT_TRUE(lines.ok()) << c.input;
      EXPECT_EQ(*lines, c.lines);
    } else {
      // Only the first 20 characters of the input go into the failure message, since some inputs
      // are hundreds of kilobytes.
      EXPECT_EQ(lines.status().message(), c.error) << c.input.substr(0, 20);
    }
  }
}

TEST(ReadPayload, TraceLogHidesCredentials) {
  Wire w;
  // The auth value is replaced whole; the query keeps only the first four signature characters in
  // the TRACE log.
  w.Send("Korvane-Auth: probe-id:probe-token\nKorvane-Query: a=1&signature=SIGNATURE123\n\n");
  ASSERT_TRUE(w.rw->ReadPayload().ok());
  EXPECT_THAT(w.log.text(), HasSubstr("TRACE: Korvane-Auth: ****"));
  EXPECT_THAT(w.log.text(), HasSubstr("TRACE: Korvane-Query: a=1&signature=SIGN****"));
  EXPECT_THAT(w.log.text(), Not(HasSubstr("probe-token")));
  EXPECT_THAT(w.log.text(), Not(HasSubstr("SIGNATURE123")));
}

TEST(ReadRequest, KeepsOnlyParsedRequests) {
  Wire w;
  ASSERT_TRUE(w.rw->ReadRequest({"Korvane-Query: signature=s"}).ok());
  EXPECT_NE(w.rw->request(), nullptr);
  // A failed ReadRequest also clears the request parsed before it, so request() goes back to null.
  EXPECT_EQ(w.rw->ReadRequest({"nothing"}).status().message(), "unknown protocol");
  EXPECT_EQ(w.rw->request(), nullptr);
  EXPECT_EQ(*w.rw->DetectProtocol({"file-format: KorvaneApm"}), "apm");
}

}  // namespace
}  // namespace korvane::probe
