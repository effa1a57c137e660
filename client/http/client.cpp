// Copyright korvane authors.
#include "client/http/client.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/http/json.h"
#include "log/formatter.h"

namespace korvane::http {
namespace {

// These are the statuses Do follows as redirects, provided a Location header is present and the
// target stays on the request's origin.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// kCannotSend takes the transport's failure text; kAnswered takes the status and the service's
// message, and it also builds the text of Do's fallback error.
constexpr log::LineKind<std::string> kCannotSend{log::Severity::kError,
                                                 "Error sending request to Korvane API: {}\n"};
constexpr log::LineKind<int, std::string> kAnswered{
    log::Severity::kError, "The Korvane API answered with a {} HTTP error ({})"};

}  // namespace

// Each error has a kind of its own: four share kUnavailable, which retries
// treat alike, and callers still tell them apart with Status::Is.
#define KVN_HTTP_ERROR(fn, code, text)              \
  const Status& fn() {                              \
    static constexpr StatusKind kind("http::" #fn); \
    static const Status s(code, kind, text);        \
    return s;                                       \
  }
KVN_HTTP_ERROR(ErrCannotSend, StatusCode::kUnavailable,
               "Cannot send an HTTP request to the Korvane API.")
KVN_HTTP_ERROR(ErrCredentials, StatusCode::kUnauthorized,
               "The Korvane API rejected your credentials.")
KVN_HTTP_ERROR(ErrNotFound, StatusCode::kNotFound, "The Korvane API answered with an error 404.")
KVN_HTTP_ERROR(ErrPayloadTooBig, StatusCode::kOutOfRange,
               "The Korvane API rejected your payload because it's too big.")
KVN_HTTP_ERROR(ErrRateLimitReached, StatusCode::kUnavailable, "The Korvane API rate limit reached.")
KVN_HTTP_ERROR(ErrInternal, StatusCode::kUnknown,
               "The Korvane API responded with an error 500. Our engineers are looking into that.")
KVN_HTTP_ERROR(ErrUnavailable, StatusCode::kUnavailable,
               "The Korvane API is currently unavailable.")
KVN_HTTP_ERROR(ErrRateLimitedByAgent, StatusCode::kUnavailable, "Rate limited by Agent")
#undef KVN_HTTP_ERROR

RoundTripResult RoundTripper::RoundTrip(Request& req) {
  // A refusal by the limiter returns before any header is added or any byte is sent.
  if (!rl_->Allow()) return {nullptr, ErrRateLimitedByAgent(), FailureKind::kOther};
  // Defaults fill only what the caller left unset, so the form Content-Type set by postForm
  // survives.
  if (!req.header.Has("Content-Type")) req.header.Set("Content-Type", "application/json");
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", user_agent_);
  if (!req.BasicAuth()) req.SetBasicAuth(username_, password_);
  // Every answer, error statuses included, reaches the limiter, which reads its headers through
  // the lookup callback; a failure with no response leaves the limiter untouched.
  RoundTripResult res = rt_->RoundTrip(req);
  if (res.response) {
    const Headers& h = res.response->header;
    rl_->UpdateFromResponse([&h](std::string_view name) { return h.Find(name); });
  }
  return res;
}

RoundTripResult AdaptiveTLSRoundTripper::RoundTrip(Request& req) {
  RoundTripResult first = transport_->RoundTrip(req);
  // A success, or a failure that already used a root pool, is final: the fallback happens at most
  // once and only for the two certificate failures below.
  if (first.error.ok() || first.used_pool) return first;
  if (first.kind != FailureKind::kSystemRootsUnavailable &&
      first.kind != FailureKind::kUnknownAuthority)
    return first;

  {
    // Checking HasRootPool under switch_mu_ means that, of several requests failing at once, only
    // the first builds and installs the pool.
    MutexLock lock(switch_mu_);
    // Another request switched while this one was failing on the system's roots:
    // no second switch, but this request gets its one retry with the new roots.
    if (!transport_->HasRootPool()) {
      if (first.kind == FailureKind::kSystemRootsUnavailable) {
        logger_->Warning(
            "Unable to find or access your system root Certificate Authorities, fallbacking on "
            "embedded ones.");
      } else {
        logger_->Warning(
            "Unable to verify certificate because of Unknown Authority, fallbacking on embedded "
            "Certificate Authorities.");
      }
      // If the embedded roots cannot be read, the first failure is returned and no pool is set, so
      // a later failure tries again.
      auto pool = NewCertPoolFromPEM(EmbeddedRoots());
      if (!pool.ok()) {
        logger_->Error("No certificates found in my embedded database.");
        return first;
      }
      transport_->SetRootPool(std::make_shared<const CertPool>(std::move(*pool)));
      logger_->Debug("HTTP Transport reconfigured with embedded CA roots, retrying.");
    }
  }
  // The retry runs outside the lock: a slow upload must not hold up the other
  // requests that failed at the same moment.
  return transport_->RoundTrip(req);
}

Client::Client(std::string user, std::string password, Duration timeout,
               std::shared_ptr<log::Logger> logger, std::shared_ptr<Transport> transport,
               std::optional<CertPool> pool, Options options,
               std::shared_ptr<ratelimiter::RateLimiter> limiter)
    : timeout_(timeout),
      logger_(std::move(logger)),
      lines_(options.lines ? std::move(options.lines)
                           : std::make_shared<log::LineLimiter>(logger_)),
      max_redirects_(options.max_redirects) {
  std::shared_ptr<Transport> next = std::move(transport);
  if (!next) {
    CurlTransport::Options opts;
    opts.connect_timeout = timeout;
    opts.max_body = options.max_body;
    opts.stall_timeout = options.stall_timeout;
    opts.exchange_timeout = options.exchange_timeout;
    opts.clock = options.clock;
    opts.cancel = options.cancel;
    opts.proxy = ProxyConfig::FromEnvironment();
    auto curl = std::make_shared<CurlTransport>(std::move(opts));
    // A given pool is the only trust set and leaves out the fallback; without one, the system
    // roots are tried first and the embedded ones serve as fallback.
    if (pool) {
      curl->SetRootPool(std::make_shared<const CertPool>(std::move(*pool)));
      next = curl;
    } else {
      next = std::make_shared<AdaptiveTLSRoundTripper>(curl, logger_);
    }
  }
  if (!limiter) limiter = ratelimiter::NewRateLimiter();
  rt_ = std::make_shared<RoundTripper>(std::move(next), std::move(limiter), std::move(user),
                                       std::move(password), std::move(options.user_agent));
}

Client::~Client() { (void)Close(); }

DoResult Client::Do(Request req) {
  // The Done guard pairs each Add with a Done on every return path, so Close's Wait cannot hang
  // after an early return.
  wg_.Add(1);
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};

  logger_->DebugFn(
      [&] { return fmt::format("Sending request {} {}", req.method, RedactURL(req.url)); });

  const std::string origin = Origin(req.url);
  RoundTripResult res;
  // With max_redirects_ at 10, hops 0 to 8 follow nine redirects, and a redirect answered at hop 9
  // ends with "stopped after 10 redirects"; a limit of 1 refuses the first redirect.
  for (int hop = 0;; ++hop) {
    res = rt_->RoundTrip(req);
    // An error, a missing response or a status that is not a redirect ends the loop, and the last
    // answer is handled below.
    if (!res.error.ok() || !res.response || !isRedirect(res.response->status)) break;
    const std::string* location = res.response->header.Find("Location");
    // A redirect with no Location, or one leaving the origin, is returned as received; because its
    // status is 300 or more, it falls to the default error below.
    if (location == nullptr) break;
    const std::string target = ResolveReference(req.url, *location);
    // Credentials and agent tokens ride on every hop: stay on the origin we were given.
    if (target.empty() || origin.empty() || Origin(target) != origin) break;
    if (hop + 1 >= max_redirects_) {
      res = {nullptr, Error("stopped after " + std::to_string(max_redirects_) + " redirects"),
             FailureKind::kOther};
      break;
    }
    const int status = res.response->status;
    req.url = target;
    // 303 always becomes a GET; 301 and 302 do so only for methods other than GET and HEAD,
    // dropping the body and its length, so a POST answered by 302 is resent as a GET with no body.
    // 307 and 308 resend the method and body unchanged.
    if (status == 303 ||
        ((status == 301 || status == 302) && req.method != "GET" && req.method != "HEAD")) {
      req.method = "GET";
      req.body.clear();
      req.borrowed_body = nullptr;
      req.header.Del("Content-Length");
    }
  }

  // An ok status with no response is logged as "no answer"; either way the caller gets only
  // ErrCannotSend, and the detail goes to the log.
  if (!res.error.ok() || !res.response) {
    const std::string why = res.error.ok() ? std::string("no answer") : res.error.message();
    lines_->Log(kCannotSend, log::PeerText(why));
    return {nullptr, ErrCannotSend()};
  }
  auto resp = res.response;
  // Statuses below 300 pass with the body intact; past this point the caller keeps the response
  // but not its body.
  if (resp->status < 300) return {resp, Status::OK()};

  std::string body = std::move(resp->body);
  resp->body.clear();  // closed
  if (resp->status == 404) return {resp, ErrNotFound()};

  std::string message;
  // The message comes only from a JSON object whose "message" field decodes; otherwise the line
  // carries an empty message.
  if (auto j = json::Parse(body); j.ok() && j->is_object()) {
    struct Msg {
      std::string message;
      Status DecodeJSON(const json::Object& o) { return o.Field("message", &message); }
    } m;
    // The service's text goes into a log line: it must not start lines of its
    // own, nor make the line as long as the answer.
    if (json::Decode(*j, &m).ok())
      message = log::PeerText(text::CutValue(m.message, text::kCutText));
  }
  lines_->Log(kAnswered, resp->status, message);
  switch (resp->status) {
    case 401:
    case 403:
      return {resp, ErrCredentials()};
    case 413:
      return {resp, ErrPayloadTooBig()};
    case 429:
      return {resp, ErrRateLimitReached()};
    case 500:
      return {resp, ErrInternal()};
    case 502:
    case 503:
    case 504:
      return {resp, ErrUnavailable()};
    default:
      // Statuses with no fixed error, such as 400 or a redirect that was not followed, get an
      // error whose text matches the logged line.
      return {resp, Error(log::Text(kAnswered, resp->status, message))};
  }
}

Status Client::Close() {
  // call_once makes the wait and the limiter's Close run once; repeated calls, the destructor's
  // included, return OK after the first has finished.
  std::call_once(closed_, [this] {
    wg_.Wait();
    rt_->limiter()->Close();
  });
  return Status::OK();
}

std::shared_ptr<Client> NewClient(std::string user, std::string password, Duration timeout,
                                  std::shared_ptr<log::Logger> logger,
                                  std::shared_ptr<Transport> transport,
                                  std::optional<CertPool> pool, Client::Options options,
                                  std::shared_ptr<ratelimiter::RateLimiter> limiter) {
  return std::make_shared<Client>(std::move(user), std::move(password), timeout, std::move(logger),
                                  std::move(transport), std::move(pool), std::move(options),
                                  std::move(limiter));
}

Status SizeLoggedWriter::Write(std::string_view data) {
  // The count grows only after the inner write succeeds, so a failed write adds nothing.
  KVN_RETURN_IF_ERROR(writer_->Write(data));
  n_ += static_cast<int64_t>(data.size());
  return Status::OK();
}

}  // namespace korvane::http
