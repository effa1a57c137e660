// Copyright korvane authors.
#include "client/http/transport.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <optional>

#include "base/text.h"

// The compiled-in PEM bundle and its byte length. EmbeddedRoots wraps them as a view.
extern "C" const unsigned char kvn_embedded_roots[];
extern "C" const unsigned long kvn_embedded_roots_size;

namespace korvane::http {
namespace {

// Test hooks. An empty g_system_roots leaves libcurl's default roots in place. A null g_embedded
// selects the compiled-in bundle.
Mutex g_hooks_mu;
std::string g_system_roots KVN_GUARDED_BY(g_hooks_mu);
std::optional<std::string> g_embedded KVN_GUARDED_BY(g_hooks_mu);

// The upper-case name wins, and an empty value counts as unset.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// Per-call state shared with the three libcurl callbacks through their user pointers. It lives on
// RoundTrip's stack and is touched only during curl_easy_perform.
struct Exchange {
  Response* resp;
  size_t max_body;
  bool too_large = false;
  const std::function<void(const Response&)>* on_body = nullptr;

  // Progress, on the transport's clock. Header bytes count too: a peer that
  // answers slowly but steadily is not stalled.
  enum class Stop { kNone, kStalled, kTooLong, kCancelled };
  Clock* clock;
  std::stop_token cancel;
  Duration stall, limit;
  MonoTime start, last;
  curl_off_t down = 0, up = 0;
  size_t header_bytes = 0, seen_header_bytes = 0;
  Stop stop = Stop::kNone;
};

// Any change in downloaded, uploaded or header bytes counts as progress and resets the stall
// clock. Cancellation is checked first, then the stall, then the total limit. A zero duration
// disables its check. A non-zero return makes libcurl abort the transfer, and stop records which
// reason applied.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const MonoTime now = ex->clock->Now();
  if (dlnow != ex->down || ulnow != ex->up || ex->header_bytes != ex->seen_header_bytes) {
    ex->down = dlnow;
    ex->up = ulnow;
    ex->seen_header_bytes = ex->header_bytes;
    ex->last = now;
  }
  if (ex->cancel.stop_requested()) {
    ex->stop = Exchange::Stop::kCancelled;
    return 1;
  }
  if (ex->stall.count() > 0 && now - ex->last >= ex->stall) {
    ex->stop = Exchange::Stop::kStalled;
    return 1;
  }
  if (ex->limit.count() > 0 && now - ex->start >= ex->limit) {
    ex->stop = Exchange::Stop::kTooLong;
    return 1;
  }
  return 0;
}

// The limit is checked before appending. With max_body 100 and 90 bytes held, a 20-byte chunk
// aborts (110 > 100). With max_body 0, any non-empty chunk aborts. Returning fewer bytes than
// given makes libcurl stop. The body callback then sees the whole response received so far.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->resp->body.size() + len > ex->max_body) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->resp->body.append(data, len);
  if (ex->on_body && *ex->on_body) (*ex->on_body)(*ex->resp);
  return len;
}

// Header bytes feed the progress check. Trailing CR and LF are removed before the line is parsed.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->header_bytes += len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::HasPrefix(line, "HTTP/")) {
    // A new answer (after a proxy's CONNECT or an interim 1xx) starts afresh.
    ex->resp->header = Headers();
    ex->resp->status_line = std::string(line);
    // Known early for a body callback; the final code is read after the exchange.
    if (const size_t sp = line.find(' '); sp != std::string_view::npos) {
      // The three characters after the first space give the code: "HTTP/1.1 200 OK" gives 200.
      ex->resp->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    return len;
  }
  const size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, are only counted.
  if (colon != std::string_view::npos) {
    ex->resp->header.Add(line.substr(0, colon),
                         std::string(text::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// "*" matches every host. ".internal" matches any host ending in it, as well as "internal" itself.
// A plain entry matches exactly or at a dot boundary, so "example.com" matches "api.example.com"
// but not "badexample.com".
bool hostMatches(std::string_view host, std::string_view entry) {
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.front() == '.') return text::HasSuffix(host, entry) || host == entry.substr(1);
  return host == entry || (host.size() > entry.size() && text::HasSuffix(host, entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

void SetSystemRootsFileForTest(std::string path) {
  MutexLock lock(g_hooks_mu);
  g_system_roots = std::move(path);
}

void SetEmbeddedRootsForTest(std::optional<std::string> pem) {
  MutexLock lock(g_hooks_mu);
  g_embedded = std::move(pem);
}

std::string SystemRootsFile() {
  MutexLock lock(g_hooks_mu);
  return g_system_roots;
}

// The view into g_embedded is used after the lock is released. It stays valid only until the hook
// is set again.
std::string_view EmbeddedRoots() {
  {
    MutexLock lock(g_hooks_mu);
    if (g_embedded) return *g_embedded;  // test hook: lives until reset
  }
  return std::string_view(reinterpret_cast<const char*>(kvn_embedded_roots),
                          kvn_embedded_roots_size);
}

// Certificates are parsed only to be counted; reading stops at the end or at the first block that
// fails to parse. The pool keeps the whole PEM text, which RoundTrip hands to libcurl. A text with
// no readable certificate is an error.
Result<CertPool> NewCertPoolFromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error("cannot read certificates");
  CertPool pool;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++pool.count;
    X509_free(cert);
  }
  BIO_free(bio);
  if (pool.count == 0) return Error("no certificate found");
  pool.pem = std::string(pem);
  return pool;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = envAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = envAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = envAny("NO_PROXY", "no_proxy");
  // REQUEST_METHOD being set at all, even to an empty value, marks a CGI environment.
  c.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return c;
}

// https URLs use https_proxy. Plain http uses http_proxy unless running under CGI. Loopback hosts
// and no_proxy matches get no proxy.
std::string ProxyConfig::ProxyFor(std::string_view url) const {
  const std::string origin = Origin(url);
  if (origin.empty()) return "";
  const bool https = text::HasPrefix(origin, "https://");
  std::string proxy = https ? https_proxy : (cgi ? "" : http_proxy);
  if (proxy.empty()) return "";
  // origin is scheme://host:port
  std::string_view hp = std::string_view(origin).substr(origin.find("://") + 3);
  const size_t colon = hp.rfind(':');
  std::string host(hp.substr(0, colon)), port(hp.substr(colon + 1));
  // Bracketed IPv6 hosts lose their brackets: "[::1]" becomes "::1".
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Loopback is never proxied.
  if (host == "localhost" || text::HasPrefix(host, "127.") || host == "::1") return "";
  for (const auto& raw : text::Split(no_proxy, ",")) {
    std::string entry = text::ToLower(std::string(text::TrimSpace(raw)));
    if (entry.empty()) continue;
    std::string entry_port;
    // Only entries with exactly one colon and no bracket carry a port. IPv6 entries are kept whole
    // as hosts.
    if (entry != "*" && entry.find(']') == std::string::npos &&
        std::count(entry.begin(), entry.end(), ':') == 1) {
      entry_port = entry.substr(entry.find(':') + 1);
      entry = entry.substr(0, entry.find(':'));
    }
    // A port-specific entry such as "other:8443" applies only to that port.
    if (!entry_port.empty() && entry_port != port) continue;
    if (hostMatches(host, entry)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {
  static std::once_flag once;
  // libcurl's global setup runs once per process, before the first handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransport::~CurlTransport() {
  if (idle_) curl_easy_cleanup(static_cast<CURL*>(idle_));
}

// Only the first pool is kept, and later calls are ignored. Concurrent fallbacks therefore switch
// the roots once, and every later call uses that pool.
void CurlTransport::SetRootPool(std::shared_ptr<const CertPool> pool) {
  MutexLock lock(pool_mu_);
  if (pool_ == nullptr) pool_ = std::move(pool);
}

std::shared_ptr<const CertPool> CurlTransport::rootPool() const {
  MutexLock lock(pool_mu_);
  return pool_;
}

// At most one idle handle is cached. Concurrent calls beyond it get fresh handles.
void* CurlTransport::takeHandle() {
  {
    MutexLock lock(idle_mu_);
    if (idle_) return std::exchange(idle_, nullptr);
  }
  return curl_easy_init();
}

// A handle returned while another is already cached is destroyed rather than queued.
void CurlTransport::giveBack(void* h) {
  {
    MutexLock lock(idle_mu_);
    if (idle_ == nullptr) {
      idle_ = h;
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

RoundTripResult CurlTransport::RoundTrip(Request& req) {
  CURL* h = static_cast<CURL*>(takeHandle());
  if (h == nullptr) return {nullptr, Error("cannot create an HTTP handle"), FailureKind::kOther};
  // Clears every option left from the handle's previous use. libcurl keeps the handle's open
  // connections across a reset.
  curl_easy_reset(h);

  auto resp = std::make_shared<Response>();
  Exchange ex{resp.get(), options_.max_body};
  ex.clock = options_.clock;
  ex.cancel = options_.cancel;
  ex.stall = options_.stall_timeout;
  ex.limit = options_.exchange_timeout;
  // A per-request timeout only ever tightens the limit. With transport 60s and request 10s, the
  // limit is 10s. A request value of 0 keeps 60s. A transport value of 0 with request 10s gives
  // 10s.
  if (req.exchange_timeout > Duration::zero() &&
      (ex.limit <= Duration::zero() || req.exchange_timeout < ex.limit)) {
    ex.limit = req.exchange_timeout;
  }
  ex.start = ex.last = ex.clock->Now();
  ex.on_body = &req.on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals, since several threads may run RoundTrip at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Redirects are not followed, so a 3xx comes back as the response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           options_.connect_timeout)
                                           .count()));
  }
  // Both limits are checked on every progress call (at least about once a
  // second), not with libcurl's average-speed rule, which a drip defeats.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // Lets libcurl refuse an answer whose declared length is already too large. That shows up as
  // CURLE_FILESIZE_EXCEEDED, which is treated like the body check.
  if (options_.max_body > 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));

  // ProxyFor alone decides the proxy. An empty NOPROXY keeps libcurl from applying its own
  // exception list on top.
  const std::string proxy = options_.proxy.ProxyFor(req.url);
  curl_easy_setopt(h, CURLOPT_PROXY,
                   proxy.c_str());  // "" disables libcurl's own environment lookup
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  // One snapshot serves the whole call. The shared_ptr keeps the PEM text alive while libcurl
  // reads it without copying (CURL_BLOB_NOCOPY).
  const auto pool = rootPool();
  struct curl_blob blob;
  if (pool) {
    blob.data = const_cast<char*>(pool->pem.data());
    blob.len = pool->pem.size();
    blob.flags = CURL_BLOB_NOCOPY;
    // The default file and directory are cleared, so the pool is the only trust source.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (std::string file = SystemRootsFile(); !file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the chosen body must stay alive until perform returns,
    // which it does for the duration of this call.
    const std::string& body = req.borrowed_body != nullptr ? *req.borrowed_body : req.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Methods other than GET, HEAD and POST are sent as a POST body under the custom method name.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : req.header.entries()) {
    // A line break in a value would start a header of its own.
    std::string value = v;
    for (char& c : value) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? k + ";" : k + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // A "Name:" line with no value tells libcurl to drop a header it would add itself. These two
  // lines do that for Expect and Accept.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);

  RoundTripResult out;
  // Tells the caller whether this call trusted a pool rather than the system roots.
  out.used_pool = pool != nullptr;
  const bool tooLarge = ex.too_large || rc == CURLE_FILESIZE_EXCEEDED;
  const auto tooLargeText = [&] {
    return "the answer is larger than " + std::to_string(options_.max_body) + " bytes";
  };
  // A status above 0 means onHeader saw a status line. The call returns without an error, carrying
  // the status and body_error instead of the body.
  if (rc != CURLE_OK && tooLarge && req.keep_oversized_answer && resp->status > 0) {
    // The peer answered: the caller learns its status, not its body.
    resp->body.clear();
    resp->body_error = Error(tooLargeText());
    resp->url = req.url;
    curl_easy_cleanup(h);  // stopped mid-answer: its connection is not reused
    out.response = std::move(resp);
    return out;
  }
  if (rc != CURLE_OK) {
    // libcurl's detailed error buffer is preferred over the generic text for its code.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (tooLarge) {
      // Known causes replace libcurl's generic abort text, checked in this order: too large,
      // stalled, too long, cancelled.
      why = tooLargeText();
    } else if (ex.stop == Exchange::Stop::kStalled) {
      why = "no data received or sent for " + text::FormatDuration(options_.stall_timeout.count());
    } else if (ex.stop == Exchange::Stop::kTooLong) {
      why = "the exchange took longer than " + text::FormatDuration(ex.limit.count());
    } else if (ex.stop == Exchange::Stop::kCancelled) {
      why = "the exchange was cancelled: the program is ending";
    }
    // The text reaches the error log, and libcurl's own texts quote the proxy
    // and request addresses as given, credentials included.
    why = MaskCredentialsOf(MaskCredentialsOf(why, proxy), req.url);
    out.error = Error(req.method + " " + RedactURL(req.url) + ": " + why);
    out.kind = FailureKind::kOther;
    // An unreadable CA file marks the system roots as unavailable. An issuer that cannot be found,
    // or a self-signed certificate, marks the authority as unknown. Other verification results,
    // such as an expired certificate, stay kOther.
    if (rc == CURLE_SSL_CACERT_BADFILE) {
      out.kind = FailureKind::kSystemRootsUnavailable;
    } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      long verify = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
          verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
          verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
          verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
          verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
        out.kind = FailureKind::kUnknownAuthority;
      }
    }
    // A handle that failed mid-exchange is not reused.
    curl_easy_cleanup(h);
    return out;
  }
  // libcurl's final code replaces the early value that onHeader parsed.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp->status = static_cast<int>(status);
  resp->url = req.url;
  // The kept handle must not point at this call's stack (error buffer, header
  // list, body): closing its connection later may still write an error text.
  curl_easy_reset(h);
  // Only handles that completed an exchange return to the cache.
  giveBack(h);
  out.response = std::move(resp);
  return out;
}

}  // namespace korvane::http
