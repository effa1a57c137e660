// Copyright korvane authors.
#include "client/curl/curl.h"

#include <gtest/gtest.h>

#include "log/handler.h"
#include "tools/standin/standin.h"

namespace korvane::curl {
namespace {

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<log::Logger>("test");
    logger_->PushHandler(
        log::NewWriteCloserHandler(log::NewStringWriteCloser(&log_), log::Severity::kDebug));
  }
  std::string log_;
  std::shared_ptr<log::Logger> logger_;
};

TEST_F(CurlTest, ArgumentsCarryTheQueryAndTheNoCacheCookie) {
  const std::vector<std::string> head{"curl", "-H", "X-Korvane-Query: q", "-s", "-S", "-v"};
  struct Case {
    std::vector<std::string> user;
    std::vector<std::string> rest;
    bool warns;
  } cases[] = {
      {{"http://x/"}, {"http://x/", "--cookie", "__korvane=NO_CACHE"}, false},
      {{"-H", "Cookie: a=1", "http://x/"},
       {"-H", "Cookie: a=1; __korvane=NO_CACHE", "http://x/"},
       false},
      {{"-H", "cookie: __korvane=x; a=1"}, {"-H", "cookie: __korvane=x; a=1"}, false},
      {{"-H", "Cookie: a=1", "--header", "Cookie: b=2"},
       {"-H", "Cookie: a=1", "--header", "Cookie: b=2; __korvane=NO_CACHE"},
       false},
      {{"-HCookie: a=1"}, {"-HCookie: a=1; __korvane=NO_CACHE"}, false},
      {{"-b", "a=1"}, {"-b", "a=1; __korvane=NO_CACHE"}, false},
      {{"-ba=1"}, {"-ba=1; __korvane=NO_CACHE"}, false},
      {{"--cookie", "jar.txt"}, {"--cookie", "jar.txt"}, true},
  };
  for (const auto& c : cases) {
    log_.clear();
    std::vector<std::string> args{"curl"};
    args.insert(args.end(), c.user.begin(), c.user.end());
    std::vector<std::string> want = head;
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(GetCurlArgs(args, "q", logger_.get()), want) << c.user[0];
    EXPECT_EQ(
        log_.find("Cannot add the '__korvane' cookie because cookies are loaded from a file") !=
            std::string::npos,
        c.warns);
  }
}

TEST_F(CurlTest, SampleCountByMethod) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    int64_t samples;
  } cases[] = {
      {{"curl", "http://x"}, "GET", 10},
      {{"curl", "-X", "POST", "http://x"}, "POST", 1},
      {{"curl", "--request", "post"}, "POST", 1},
      {{"curl", "-XPUT"}, "PUT", 1},
      {{"curl", "-X", "HEAD"}, "HEAD", 10},
      {{"curl", "-x", "proxy.local", "http://x"}, "PROXY.LOCAL", 1},
  };
  for (const auto& c : cases) {
    auto [method, n] = DetermineBestCurlSamples(c.args, 10);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(n, c.samples) << c.method;
  }
}

TEST_F(CurlTest, TraceReading) {
  const std::string continued =
      "* Connected to example (10.0.0.1) port 80 (#0)\n"
      "> POST /a HTTP/1.1\r\n> Host: example\r\n> Expect: 100-continue\r\n>\r\n"
      "< HTTP/1.1 100 Continue\r\n<\r\n"
      "< HTTP/1.1 200 OK\r\n< X-Korvane-Response: continue=false\r\n<\r\n"
      "{ [5 bytes data]\n";
  CurlOutput out = ReadCurlOutput(continued, logger_.get());
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.peer, "10.0.0.1");
  EXPECT_EQ(out.request.method, "POST");
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.Header("x-korvane-response"), "continue=false");

  const std::string redirect =
      "> GET / HTTP/1.1\n> Host: a\n>\n< HTTP/1.1 302 Found\n< Location: /b\n<\n"
      "> GET /b HTTP/1.1\n> Host: a\n>\n< HTTP/1.1 200 OK\n<\n";
  out = ReadCurlOutput(redirect, logger_.get());
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(out.request.target, "/");
  EXPECT_EQ(out.response.status, 302);

  const std::string h2 = "> GET / HTTP/2\n> Host: a\n>\n< HTTP/2 200 \n< server: x\n<\n";
  out = ReadCurlOutput(h2, logger_.get());
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.request.proto, "HTTP/2.0");
  EXPECT_EQ(out.response.proto, "HTTP/2.0");
  EXPECT_EQ(patchHttp2ResponseLine("HTTP/2 200"), "HTTP/2.0 200 OK");
  EXPECT_EQ(patchHttp2ResponseLine("HTTP/2 abc"), "HTTP/2 abc");

  out = ReadCurlOutput("* Could not resolve host: nowhere\n", logger_.get());
  EXPECT_EQ(out.error.message().rfind("encountered while parsing request headers: ", 0), 0u);
}

TEST_F(CurlTest, TimingOfThePreflight) {
  EXPECT_EQ(*readCurlOutputForTiming("<html>\ntotal_time: 0,532s\n", "total_time:"), 532000000);
  EXPECT_EQ(*readCurlOutputForTiming("total_time: 1.5s", "total_time:"), 1500000000);
  auto bad = readCurlOutputForTiming("total_time: abc\n", "total_time:");
  EXPECT_EQ(bad.status().message(), "invalid duration \"abc\"");
  EXPECT_EQ(readCurlOutputForTiming("nothing\n", "total_time:").status().message(),
            "malformated line \"nothing\"");
}

// The decoder against real curl runs and a server that answers as the extension does.
TEST_F(CurlTest, DecoderWithRealCurl) {
  auto s = standin::StandIn::Start({});
  ASSERT_TRUE(s.ok());
  auto service = std::move(*s);
  const std::string route = "GET /page";
  auto answer = [](std::vector<std::pair<std::string, std::string>> headers) {
    standin::Reply r{200, "<html></html>", "text/html"};
    r.headers = std::move(headers);
    return r;
  };
  service->Push(route, answer({{"X-Korvane-Response", "continue=true&wait=0&progress=50"}}));
  service->Push(route, answer({{"X-Korvane-Response", "continue=false"}}));
  auto c = collector::NewCollector(nullptr, nullptr, nullptr, logger_, nullptr);
  c->DiscardStdout = c->DiscardStderr = true;
  c->DecodeResponse = ResponseDecoder("https://api.example", logger_);
  const std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  auto args = GetCurlArgs({"curl", service->URL() + "/page"}, "sig=1", logger_.get());
  ASSERT_TRUE(c->Collect(args, env, 10).ok()) << c->CommandErr;
  EXPECT_TRUE(c->Done);
  EXPECT_EQ(c->Sampled, 2);
  auto seen = service->Requests(route);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("X-Korvane-Query"), "sig=1");
  EXPECT_EQ(seen[0].Header("Cookie"), "__korvane=NO_CACHE");

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code, message;
  } cases[] = {
      {{{"X-Korvane-Error", "205 Signature 'x' is invalid"}}, "205", "Signature 'x' is invalid"},
      {{{"X-Korvane-Response", "continue=maybe"}},
       "",
       "Error while profiling: Invalid protocol instruction"},
      {{{"Via", "1.1 varnish (Varnish/6.0)"}},
       "",
       "Are you authorized to profile this page? No probe response, missing PHP extension, invalid "
       "signature for "
       "relaying agent, or Varnish related issue "
       "(https://api.example/doc/configuration#reverse-proxy)."},
      {{},
       "",
       "Are you authorized to profile this page? No probe response, missing PHP extension or "
       "invalid "
       "signature for relaying agent."},
  };
  for (const auto& k : cases) {
    service->Push(route, answer(k.headers));
    auto one = collector::NewCollector(nullptr, nullptr, nullptr, logger_, nullptr);
    one->DecodeResponse = ResponseDecoder("https://api.example", logger_);
    Status st = one->Collect(args, env, 1);
    EXPECT_EQ(st.message(), k.message);
    EXPECT_EQ(one->CommandStatus, 65);
  }
}

}  // namespace
}  // namespace korvane::curl
