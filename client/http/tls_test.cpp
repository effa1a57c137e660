// Copyright korvane authors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/http/client.h"
#include "testing/testing.h"
#include "tools/standin/standin.h"

namespace korvane::http {
namespace {

using standin::StandIn;
using standin::TestPKI;
using testing::StatusIs;

// Returns whatever the stream could read; an unopenable file yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korvane::testing::TempDir("kvn-tls");
    auto pki = TestPKI::Make(dir_->path(), {"korvane.test"});
    ASSERT_TRUE(pki.ok()) << pki.status().message();
    pki_ = *pki;
    auto other = TestPKI::Make(dir_->path(), {}, "other-");
    ASSERT_TRUE(other.ok());
    other_ = *other;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    auto s = StandIn::Start({true, pki_.server_cert, pki_.server_key, {}});
    ASSERT_TRUE(s.ok()) << s.status().message();
    service_ = std::move(*s);
  }
  // Resets both hooks to their defaults (libcurl's own roots and the compiled-in bundle) so that
  // one test's roots never reach the next.
  void TearDown() override {
    SetSystemRootsFileForTest("");
    SetEmbeddedRootsForTest(std::nullopt);
  }
  Request get() {
    Request r;
    r.url = service_->URL() + "/agent-api/v3/specs";
    return r;
  }
  // Each search restarts one character after the previous hit, so overlapping occurrences are
  // counted too.
  int count(const std::string& s) const {
    int n = 0;
    for (size_t at = log_.text().find(s); at != std::string::npos; at = log_.text().find(s, at + 1))
      ++n;
    return n;
  }

  static inline korvane::testing::TempDir* dir_ = nullptr;
  static inline TestPKI pki_, other_;
  korvane::testing::CapturedLog log_{""};
  std::unique_ptr<StandIn> service_;
};

TEST_F(TlsTest, APoolIsTrustedExclusively) {
  auto pool = NewCertPoolFromPEM(readFile(pki_.ca_cert));
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->count, 1);
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger(), nullptr, *pool);
  EXPECT_TRUE(c->Do(get()).error.ok());

  // A pool without the service's CA fails, and never falls back.
  SetEmbeddedRootsForTest(readFile(pki_.ca_cert));
  auto wrong = NewClient("a", "b", std::chrono::seconds(5), log_.logger(), nullptr,
                         *NewCertPoolFromPEM(readFile(other_.ca_cert)));
  EXPECT_TRUE(StatusIs(wrong->Do(get()).error, ErrCannotSend()));
  EXPECT_EQ(count("fallbacking"), 0);
  EXPECT_FALSE(NewCertPoolFromPEM("no certificate here").ok());
}

TEST_F(TlsTest, UnknownAuthorityFallsBackOnceToTheBuiltInRoots) {
  SetSystemRootsFileForTest(other_.ca_cert);  // system roots that do not know the service
  SetEmbeddedRootsForTest(readFile(pki_.ca_cert));
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger());
  EXPECT_TRUE(c->Do(get()).error.ok());
  EXPECT_EQ(count("Unable to verify certificate because of Unknown Authority, fallbacking on "
                  "embedded Certificate Authorities."),
            1);
  EXPECT_EQ(count("HTTP Transport reconfigured with embedded CA roots, retrying."), 1);
  EXPECT_EQ(service_->Requests().size(), 1u);
  EXPECT_TRUE(c->Do(get()).error.ok());
  EXPECT_EQ(count("fallbacking"), 1);
}

// Six threads fail at the same time, but the fallback is logged and the transport reconfigured
// only once. All six requests still succeed.
TEST_F(TlsTest, ConcurrentFailuresSwitchOnce) {
  SetSystemRootsFileForTest(other_.ca_cert);
  SetEmbeddedRootsForTest(readFile(pki_.ca_cert));
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { ok += c->Do(get()).error.ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(count("fallbacking"), 1);
  EXPECT_EQ(count("HTTP Transport reconfigured"), 1);
}

// A missing roots file makes libcurl fail to read its CA file, which the client treats as its own
// fallback case.
TEST_F(TlsTest, UnreadableSystemRootsFallBack) {
  SetSystemRootsFileForTest(dir_->Join("missing.pem"));
  SetEmbeddedRootsForTest(readFile(pki_.ca_cert));
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger());
  EXPECT_TRUE(c->Do(get()).error.ok());
  EXPECT_EQ(count("Unable to find or access your system root Certificate Authorities, fallbacking "
                  "on embedded ones."),
            1);
}

TEST_F(TlsTest, SelfSignedServiceIsRefusedAfterOneRetry) {
  // The real system roots and the real built-in bundle: neither knows the test CA.
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger());
  EXPECT_TRUE(StatusIs(c->Do(get()).error, ErrCannotSend()));
  EXPECT_EQ(count("fallbacking on embedded Certificate Authorities."), 1);
  EXPECT_EQ(count("HTTP Transport reconfigured"), 1);
  EXPECT_EQ(count("Error sending request to Korvane API"), 1);
  // The switch happened once; a later failure does not fall back again.
  EXPECT_TRUE(StatusIs(c->Do(get()).error, ErrCannotSend()));
  EXPECT_EQ(count("fallbacking"), 1);
  EXPECT_TRUE(service_->Requests().empty());
}

// A built-in set without certificates cannot make a pool, so the first failure is what the caller
// gets.
TEST_F(TlsTest, EmptyBuiltInSetGivesTheFirstFailure) {
  SetSystemRootsFileForTest(other_.ca_cert);
  SetEmbeddedRootsForTest(std::string("# nothing\n"));
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger());
  EXPECT_TRUE(StatusIs(c->Do(get()).error, ErrCannotSend()));
  EXPECT_EQ(count("No certificates found in my embedded database."), 1);
}

// The compiled-in bundle must parse into a pool of more than 100 certificates.
TEST_F(TlsTest, BuiltInBundleHoldsPublicRoots) {
  auto pool = NewCertPoolFromPEM(EmbeddedRoots());
  ASSERT_TRUE(pool.ok());
  EXPECT_GT(pool->count, 100);
}

// The variable is removed before the request is sent, so the client must have read the proxy
// setting when it was built.
TEST_F(TlsTest, ProxyFromTheEnvironment) {
  auto proxy = standin::ConnectProxy::Start(service_->port());
  ASSERT_TRUE(proxy.ok());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*proxy)->port());
  setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  auto pool = NewCertPoolFromPEM(readFile(pki_.ca_cert));
  auto c = NewClient("a", "b", std::chrono::seconds(5), log_.logger(), nullptr, *pool);
  unsetenv("HTTPS_PROXY");
  // A name that only the proxy can reach: loopback addresses are never proxied.
  Request r;
  r.url = "https://korvane.test:" + std::to_string(service_->port()) + "/agent-api/v3/specs";
  EXPECT_TRUE(c->Do(r).error.ok());
  // The proxy saw exactly one tunnel request, whose target is the host and port of the request.
  EXPECT_EQ((*proxy)->Targets(),
            std::vector<std::string>{"korvane.test:" + std::to_string(service_->port())});
  ASSERT_EQ(service_->Requests().size(), 1u);
  // Basic credentials pass through the tunnel to the service unchanged.
  EXPECT_EQ(service_->Requests()[0].BasicAuth(), "a:b");

  ProxyConfig cfg;
  cfg.https_proxy = "proxy:3128";
  cfg.http_proxy = "http://hp:1";
  cfg.no_proxy = "example.com, .internal,other:8443";
  EXPECT_EQ(cfg.ProxyFor("https://korvane.test/x"), "http://proxy:3128");
  EXPECT_EQ(cfg.ProxyFor("http://korvane.test/x"), "http://hp:1");
  EXPECT_EQ(cfg.ProxyFor("https://127.0.0.1:9/x"), "");
  EXPECT_EQ(cfg.ProxyFor("https://localhost/x"), "");
  EXPECT_EQ(cfg.ProxyFor("https://api.example.com/x"), "");
  EXPECT_EQ(cfg.ProxyFor("https://badexample.com/x"), "http://proxy:3128");
  EXPECT_EQ(cfg.ProxyFor("https://a.internal/x"), "");
  EXPECT_EQ(cfg.ProxyFor("https://other:8443/x"), "");
  EXPECT_EQ(cfg.ProxyFor("https://other/x"), "http://proxy:3128");
  cfg.cgi = true;
  EXPECT_EQ(cfg.ProxyFor("http://korvane.test/x"), "");
}

}  // namespace
}  // namespace korvane::http
