// Copyright korvane authors.
#include "client/statsd/statsd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "base/mutex.h"
#include "base/net/net.h"
#include "base/text.h"

namespace korvane::statsd {
namespace {

constexpr Duration kFirstRetry = std::chrono::seconds(5);
constexpr Duration kLongestRetry = std::chrono::seconds(600);
constexpr Duration kReResolve = std::chrono::hours(1);

bool isLiteralIP(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Result<Endpoint> ResolveUDP(const std::string& host, const std::string& port) {
  if (net::PortOverflows(port)) return Error(fmt::format("lookup {}: invalid port {}", host, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host means this machine.
  const int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  Endpoint e;
  e.family = res->ai_family;
  e.addr.assign(reinterpret_cast<const char*>(res->ai_addr), res->ai_addrlen);
  freeaddrinfo(res);
  return e;
}

struct Client::Impl {
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<TimerService> own_timers;
  TimerService* timers = nullptr;
  Resolver resolver;
  std::function<double()> sampler;
  std::string host, port;

  mutable Mutex mu;
  bool connected KVN_GUARDED_BY(mu) = false;
  bool closed KVN_GUARDED_BY(mu) = false;
  int fd KVN_GUARDED_BY(mu) = -1;
  Endpoint endpoint KVN_GUARDED_BY(mu);
  std::string prefix KVN_GUARDED_BY(mu);
  Duration nextWait KVN_GUARDED_BY(mu) = kFirstRetry;
  TimerService::TimerId retryTimer KVN_GUARDED_BY(mu) = 0;
  TimerService::TimerId resolveTimer KVN_GUARDED_BY(mu) = 0;
  std::mt19937_64 rng KVN_GUARDED_BY(mu){std::random_device{}()};

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // One attempt; logs the failure. Installs the connection under the lock.
  bool connect(const std::shared_ptr<Impl>& self) KVN_EXCLUDES(mu) {
    auto ep = resolver(host, port);
    if (!ep.ok()) {
      logger->Errorln("Statsd client not initialized yet:", ep.status().message());
      return false;
    }
    const int sock = ::socket(ep->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      logger->Errorln("Statsd client not initialized yet:",
                      fmt::format("socket: {}", std::strerror(errno)));
      return false;
    }
    MutexLock lock(mu);
    if (closed) {
      ::close(sock);
      return true;
    }
    fd = sock;
    endpoint = std::move(*ep);
    connected = true;
    if (!isLiteralIP(host)) armReResolve(self);
    return true;
  }

  void armRetry(const std::shared_ptr<Impl>& self) KVN_REQUIRES(mu) {
    const Duration wait = nextWait;
    nextWait = std::min(nextWait * 2, kLongestRetry);
    std::weak_ptr<Impl> weak = self;
    retryTimer = timers->AfterFunc(wait, [weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        MutexLock lock(s->mu);
        if (s->closed) return;
      }
      if (s->connect(s)) return;
      MutexLock lock(s->mu);
      if (!s->closed) s->armRetry(s);
    });
  }

  void armReResolve(const std::shared_ptr<Impl>& self) KVN_REQUIRES(mu) {
    std::weak_ptr<Impl> weak = self;
    resolveTimer = timers->AfterFunc(kReResolve, [weak] {
      auto s = weak.lock();
      if (!s) return;
      auto ep = s->resolver(s->host, s->port);
      MutexLock lock(s->mu);
      if (s->closed) return;
      // A failed lookup keeps the last good address.
      if (ep.ok() && ep->family == s->endpoint.family) s->endpoint = std::move(*ep);
      s->armReResolve(s);
    });
  }
};

Client::~Client() {
  (void)Close();
  if (impl_) impl_->own_timers.reset();
}

Status Client::send(std::string_view name, std::string_view value, std::string_view type,
                    float rate) {
  Impl& s = *impl_;
  MutexLock lock(s.mu);
  if (!s.connected || s.closed) return Status::OK();
  if (rate < 1) {
    const double draw =
        s.sampler ? s.sampler() : std::uniform_real_distribution<double>(0, 1)(s.rng);
    if (!(draw < rate)) return Status::OK();
  }
  std::string line;
  line.reserve(s.prefix.size() + name.size() + value.size() + 24);
  if (!s.prefix.empty()) {
    line += s.prefix;
    line += '.';
  }
  line += name;
  line += ':';
  line += value;
  if (!type.empty()) {
    line += '|';
    line += type;
  }
  if (rate < 1) line += fmt::format("|@{:.6f}", rate);
  const ssize_t n = ::sendto(s.fd, line.data(), line.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(s.endpoint.addr.data()),
                             static_cast<socklen_t>(s.endpoint.addr.size()));
  if (n < 0) return Error(fmt::format("write udp: {}", std::strerror(errno)));
  return Status::OK();
}

Status Client::Inc(std::string_view name, int64_t n, float rate) {
  return send(name, std::to_string(n), "c", rate);
}
Status Client::Dec(std::string_view name, int64_t n, float rate) {
  return send(name, std::to_string(-n), "c", rate);
}
Status Client::Gauge(std::string_view name, int64_t value, float rate) {
  return send(name, std::to_string(value), "g", rate);
}
Status Client::GaugeDelta(std::string_view name, int64_t delta, float rate) {
  return send(name, (delta >= 0 ? "+" : "") + std::to_string(delta), "g", rate);
}
Status Client::Timing(std::string_view name, int64_t milliseconds, float rate) {
  return send(name, std::to_string(milliseconds), "ms", rate);
}
Status Client::TimingDuration(std::string_view name, Duration d, float rate) {
  char buf[64];
  const double ms = static_cast<double>(d.count()) / 1e6;
  auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed);
  return send(name, std::string_view(buf, r.ptr - buf), "ms", rate);
}
Status Client::Set(std::string_view name, std::string_view value, float rate) {
  return send(name, value, "s", rate);
}
Status Client::SetInt(std::string_view name, int64_t value, float rate) {
  return send(name, std::to_string(value), "s", rate);
}
Status Client::Raw(std::string_view name, std::string_view value, float rate) {
  return send(name, value, "", rate);
}

void Client::SetPrefix(std::string prefix) {
  MutexLock lock(impl_->mu);
  if (impl_->connected) impl_->prefix = std::move(prefix);
}

Status Client::Close() {
  if (!impl_) return Status::OK();
  MutexLock lock(impl_->mu);
  if (impl_->closed) return Status::OK();
  impl_->closed = true;
  if (impl_->retryTimer) impl_->timers->Stop(impl_->retryTimer);
  if (impl_->resolveTimer) impl_->timers->Stop(impl_->resolveTimer);
  impl_->connected = false;
  if (impl_->fd >= 0 && ::close(impl_->fd) != 0) {
    impl_->fd = -1;
    return Error(fmt::format("close: {}", std::strerror(errno)));
  }
  impl_->fd = -1;
  return Status::OK();
}

bool Client::Connected() const {
  MutexLock lock(impl_->mu);
  return impl_->connected;
}

Result<std::shared_ptr<Client>> New(std::string_view url, std::string prefix,
                                    std::shared_ptr<log::Logger> logger, Options options) {
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string_view::npos ? "" : text::ToLower(url.substr(0, sep));
  if (scheme != "udp") return Error("Only UDP statsd communication is supported");
  std::string_view hostport = url.substr(sep + 3);
  hostport = hostport.substr(0, hostport.find_first_of("/?#"));
  if (const size_t at = hostport.rfind('@'); at != std::string_view::npos)
    hostport.remove_prefix(at + 1);
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Error("Must provide both host and port (host:port)");

  std::shared_ptr<Client> c(new Client());
  auto impl = std::make_shared<Client::Impl>();
  impl->logger = std::move(logger);
  impl->resolver = options.resolver ? std::move(options.resolver) : ResolveUDP;
  impl->sampler = std::move(options.sampler);
  impl->timers = options.timers;
  if (impl->timers == nullptr) {
    impl->own_timers = std::make_unique<TimerService>();
    impl->timers = impl->own_timers.get();
  }
  std::string host(hostport.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  impl->host = std::move(host);
  impl->port = std::string(hostport.substr(colon + 1));
  {
    MutexLock lock(impl->mu);
    impl->prefix = std::move(prefix);
  }
  c->impl_ = impl;
  if (!impl->connect(impl)) {
    MutexLock lock(impl->mu);
    impl->armRetry(impl);
  }
  return c;
}

}  // namespace korvane::statsd
