// Copyright korvane authors.
//
// StatsD client over UDP. Client is the agent's handle: every metric operation
// is a no-op (and succeeds) while no connection exists, so callers never care
// whether the server is up. New checks the address, tries to connect once and,
// when that fails, keeps trying in the background (waits of 5, 10, 20 ... 320,
// then 600 seconds). Each metric is one datagram of one line:
// "[prefix.]name:value|type[|@rate]", the rate with six decimals when below 1;
// a metric with a rate below 1 is sent with that probability. A host name (not
// a literal address) is resolved again every hour. All operations are
// thread-safe; the connection is installed under the client's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "log/logger.h"

namespace korvane::statsd {

// Metric names used in the system.
inline constexpr std::string_view kProfileSampleCreate = "profile_sample.create";
inline constexpr std::string_view kAPMTrace = "apm.trace";
inline constexpr std::string_view kAPMTraceSend = "apm.trace-send";
// Reported with rate 0 (see TraceSender::EvictOldestPercent), so never sent.
inline constexpr std::string_view kDroppedTraces = "Dropped traces";

// Resolves "host" and "port" to a socket address for UDP; the error text is logged.
struct Endpoint {
  int family = 0;
  std::string addr;  // sockaddr bytes
};
using Resolver = std::function<Result<Endpoint>(const std::string& host, const std::string& port)>;
Result<Endpoint> ResolveUDP(const std::string& host, const std::string& port);

struct Options {
  TimerService* timers = nullptr;  // null: the client makes one on the real clock
  Resolver resolver = ResolveUDP;
  std::function<double()> sampler;  // uniform in [0, 1); null: a seeded generator
};

class Client {
 public:
  ~Client();  // stops the retry and re-resolution timers; closes the socket
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Inc(std::string_view name, int64_t n, float rate);
  Status Dec(std::string_view name, int64_t n, float rate);
  Status Gauge(std::string_view name, int64_t value, float rate);
  Status GaugeDelta(std::string_view name, int64_t delta, float rate);
  Status Timing(std::string_view name, int64_t milliseconds, float rate);
  Status TimingDuration(std::string_view name, Duration d, float rate);
  Status Set(std::string_view name, std::string_view value, float rate);
  Status SetInt(std::string_view name, int64_t value, float rate);
  Status Raw(std::string_view name, std::string_view value, float rate);

  void SetPrefix(std::string prefix);
  Status Close();
  bool Connected() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<Client>> New(std::string_view, std::string,
                                             std::shared_ptr<log::Logger>, Options);
  Client() = default;
  Status send(std::string_view name, std::string_view value, std::string_view type, float rate);
  std::shared_ptr<Impl> impl_;
};

// url: the StatsD address ("udp://host:port"). Fails only on the address:
// "Only UDP statsd communication is supported", "Must provide both host and
// port (host:port)". A failed connection is logged and retried.
Result<std::shared_ptr<Client>> New(std::string_view url, std::string prefix,
                                    std::shared_ptr<log::Logger> logger, Options options = {});

}  // namespace korvane::statsd
