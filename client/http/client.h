// Copyright korvane authors.
//
// Client: every call to the service goes through Do. The client's RoundTripper
// refuses requests that the rate limiter does not allow, adds the default
// headers (the User-Agent of the client's options) and the client's Basic
// credentials, and feeds every answer back to the limiter. Without a caller's pool the transport is
// wrapped in an AdaptiveTLSRoundTripper, which falls back once, for the client's life, to the
// built-in root set when the system's roots fail. Redirects are followed only
// within the origin of the request (never from https to http); an answer that
// redirects elsewhere is returned as it came. Do, Close and both round trippers
// are safe for concurrent use; Close waits for the calls of Do in progress.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/http/message.h"
#include "client/http/transport.h"
#include "client/http/units.h"
#include "client/ratelimiter/ratelimiter.h"
#include "log/limiter.h"
#include "log/logger.h"

namespace korvane::http {

// The User-Agent of a client whose program sets none.
inline constexpr char kDefaultUserAgent[] = "KorvaneAgent";

// The fixed error values. Tell them apart with Status::Is, never by text:
// ErrCannotSend, ErrRateLimitReached, ErrUnavailable and ErrRateLimitedByAgent
// share the code kUnavailable (a later attempt may succeed), each with a kind
// of its own.
const Status& ErrCannotSend();
const Status& ErrCredentials();
const Status& ErrNotFound();
const Status& ErrPayloadTooBig();
const Status& ErrRateLimitReached();
const Status& ErrInternal();
const Status& ErrUnavailable();
const Status& ErrRateLimitedByAgent();

class RoundTripper final : public Transport {
 public:
  RoundTripper(std::shared_ptr<Transport> rt, std::shared_ptr<ratelimiter::RateLimiter> rl,
               std::string username, std::string password, std::string user_agent)
      : rt_(std::move(rt)),
        rl_(std::move(rl)),
        username_(std::move(username)),
        password_(std::move(password)),
        user_agent_(std::move(user_agent)) {}
  RoundTripResult RoundTrip(Request& req) override;
  ratelimiter::RateLimiter* limiter() const { return rl_.get(); }

 private:
  std::shared_ptr<Transport> rt_;
  std::shared_ptr<ratelimiter::RateLimiter> rl_;
  std::string username_;
  std::string password_;
  std::string user_agent_;  // of requests that carry none
};

class AdaptiveTLSRoundTripper final : public Transport {
 public:
  AdaptiveTLSRoundTripper(std::shared_ptr<CurlTransport> transport,
                          std::shared_ptr<log::Logger> logger)
      : transport_(std::move(transport)), logger_(std::move(logger)) {}
  RoundTripResult RoundTrip(Request& req) override;

 private:
  std::shared_ptr<CurlTransport> transport_;
  std::shared_ptr<log::Logger> logger_;
  Mutex switch_mu_;  // at most one switch to the built-in roots
};

struct DoResult {
  std::shared_ptr<Response> response;  // also set with an error for a status of 300 or more
  Status error;
};

class Client {
 public:
  struct Options {
    // The User-Agent of requests that carry none; each program sets its own.
    std::string user_agent = kDefaultUserAgent;
    size_t max_body = 64 << 20;
    Duration stall_timeout = std::chrono::seconds(120);
    Duration exchange_timeout = std::chrono::hours(1);
    Clock* clock = Clock::Real();
    int max_redirects = 10;
    // Ends the exchanges under way and fails later ones (the libcurl transport).
    std::stop_token cancel;
    // Where the failures of requests are told: a peer's made-up credentials
    // bring one refused upload each. At most one line a second of each kind;
    // null: each is written.
    std::shared_ptr<log::LineLimiter> lines;
  };

  // transport: null for the libcurl transport; pool: trusted exclusively when given.
  Client(std::string user, std::string password, Duration timeout,
         std::shared_ptr<log::Logger> logger, std::shared_ptr<Transport> transport,
         std::optional<CertPool> pool, Options options,
         std::shared_ptr<ratelimiter::RateLimiter> limiter);
  ~Client();

  DoResult Do(Request req);
  // Waits for the calls of Do in progress, then stops the rate limiter.
  Status Close();

  Duration timeout() const { return timeout_; }
  ratelimiter::RateLimiter* limiter() const { return rt_->limiter(); }
  log::Logger* logger() const { return logger_.get(); }

 private:
  std::shared_ptr<RoundTripper> rt_;
  Duration timeout_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<log::LineLimiter> lines_;
  int max_redirects_;
  WaitGroup wg_;
  std::once_flag closed_;
};

std::shared_ptr<Client> NewClient(std::string user, std::string password, Duration timeout,
                                  std::shared_ptr<log::Logger> logger,
                                  std::shared_ptr<Transport> transport = nullptr,
                                  std::optional<CertPool> pool = std::nullopt,
                                  Client::Options options = {},
                                  std::shared_ptr<ratelimiter::RateLimiter> limiter = nullptr);

// Counts what passes through to an inner sink.
class SizeLoggedWriter final : public io::Writer {
 public:
  explicit SizeLoggedWriter(io::Writer* writer) : writer_(writer) {}
  Status Write(std::string_view data) override;
  int64_t Len() const { return n_; }
  ByteSize Size() const { return ByteSize{static_cast<double>(n_)}; }

 private:
  io::Writer* writer_;
  int64_t n_ = 0;
};

}  // namespace korvane::http
