// Copyright korvane authors.
//
// Transport: one HTTP exchange (no redirects followed). CurlTransport is the
// platform transport on libcurl: HTTP/1.1, proxies chosen from the environment
// read when it is made, a connect time-out, a cap on the answer's size, a
// stall limit (no new byte for that long), a limit on the whole exchange, and
// a root set that is either the system's or a pool of its own
// (set once, atomically). Safe for concurrent use; each exchange uses its own
// easy handle, one idle handle (and its connection) is kept for reuse.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/http/message.h"

namespace korvane::http {

// Why an exchange failed, for the callers that react to TLS trust failures.
enum class FailureKind {
  kNone,
  kOther,
  kSystemRootsUnavailable,  // the system's root certificates could not be loaded
  kUnknownAuthority,        // the peer's chain ends at an authority we do not trust
};

struct RoundTripResult {
  std::shared_ptr<Response> response;  // null when no answer came
  Status error;
  FailureKind kind = FailureKind::kNone;
  bool used_pool = false;  // the exchange trusted a pool of its own, not the system's roots
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual RoundTripResult RoundTrip(Request& req) = 0;
};

// A set of root certificates in PEM form.
struct CertPool {
  std::string pem;
  int count = 0;
};
// Reads every certificate of a PEM text; fails when none was read.
Result<CertPool> NewCertPoolFromPEM(std::string_view pem);

struct ProxyConfig {
  std::string http_proxy, https_proxy, no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY is not trusted
  // The standard variables, upper case first.
  static ProxyConfig FromEnvironment();
  // The proxy address for a request address, "" for a direct connection.
  std::string ProxyFor(std::string_view url) const;
};

class CurlTransport final : public Transport {
 public:
  struct Options {
    Duration connect_timeout{0};  // 0: libcurl's default
    size_t max_body = 64 << 20;   // larger answers fail
    Duration stall_timeout =
        std::chrono::seconds(120);  // no new byte either way for this long ends the exchange
    // The whole exchange, upload included: long enough for a large profile on
    // a slow link (256 MiB at 1 Mbit/s take 35 minutes). 0: no limit.
    Duration exchange_timeout = std::chrono::hours(1);
    Clock* clock = Clock::Real();  // both limits run on it
    ProxyConfig proxy;
    // Ends every exchange under way (within about a second) and fails later ones.
    std::stop_token cancel;
  };
  explicit CurlTransport(Options options);
  ~CurlTransport() override;

  RoundTripResult RoundTrip(Request& req) override;

  // Trusts exactly this pool from now on. The first call wins; later calls are ignored.
  void SetRootPool(std::shared_ptr<const CertPool> pool);
  bool HasRootPool() const { return rootPool() != nullptr; }

 private:
  void* takeHandle();
  void giveBack(void* h);
  std::shared_ptr<const CertPool> rootPool() const;

  Options options_;
  // A lock rather than std::atomic<shared_ptr>: libstdc++ 12 builds that on a lock
  // bit ThreadSanitizer cannot see, and the pool is read once per exchange.
  mutable Mutex pool_mu_;
  std::shared_ptr<const CertPool> pool_ KVN_GUARDED_BY(pool_mu_);
  Mutex idle_mu_;
  void* idle_ KVN_GUARDED_BY(idle_mu_) = nullptr;  // one kept easy handle
};

// Where the system's root certificates are read from ("" is libcurl's default)
// and the built-in set: test hooks.
void SetSystemRootsFileForTest(std::string path);
void SetEmbeddedRootsForTest(std::optional<std::string> pem);
std::string SystemRootsFile();
// The built-in root set (a vendored bundle), not parsed.
std::string_view EmbeddedRoots();

}  // namespace korvane::http
