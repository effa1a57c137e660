// Copyright korvane authors.

#include "client/probe/source.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/net/net.h"
#include "base/text.h"
#include "base/thread.h"

namespace korvane::probe {
namespace {

constexpr std::string_view kUnixPrefix = "unix://";
constexpr std::string_view kTcpPrefix = "tcp://";

std::atomic<int> detection_runs{0};

bool networkWorks(const std::string& network) {
  // The probe listens on loopback only: the answer is about loopback anyway,
  // and nothing should be reachable from outside even for a moment.
  std::string listen_addr = network == "tcp6" ? "[::1]:0" : "127.0.0.1:0";
  auto l = net::Listen(network, listen_addr);
  if (!l.ok()) return false;
  std::shared_ptr<net::Listener> listener = std::move(*l);
  std::thread acceptor = StartThread([listener] {
    auto c = listener->Accept();
    listener->Close();
  });
  std::string port = listener->Addr().substr(listener->Addr().rfind(':') + 1);
  auto conn = net::Dial(network, replaceLocalhostAddress(":" + port, network),
                        std::chrono::steady_clock::now() + std::chrono::seconds(2));
  bool ok = conn.ok();
  if (ok) (*conn)->Close();
  listener->Close();
  acceptor.join();
  return ok;
}

}  // namespace

std::string replaceLocalhostAddress(std::string_view addr, std::string_view network) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host != "[::]") return std::string(addr);
  std::string port(addr.substr(colon + 1));
  return network == "tcp6" ? "[::1]:" + port : "127.0.0.1:" + port;
}

std::string getTcpCapabilities() {
  static std::once_flag once;
  static std::string network;
  std::call_once(once, [] {
    detection_runs++;
    network = "tcp";
    for (const char* candidate : {"tcp", "tcp6", "tcp4"}) {
      if (networkWorks(candidate)) {
        network = candidate;
        return;
      }
    }
  });
  return network;
}

int TcpDetectionRunsForTest() { return detection_runs.load(); }

bool Source::IsUnixSocketAddr() const { return text::HasPrefix(text_, kUnixPrefix); }
bool Source::IsTCPAddr() const { return text::HasPrefix(text_, kTcpPrefix); }

bool Source::PortOverflows() const {
  if (IsUnixSocketAddr()) return false;
  std::string_view rest = text_;
  if (IsTCPAddr()) rest.remove_prefix(kTcpPrefix.size());
  std::string host, port;
  return net::SplitHostPort(rest, &host, &port).ok() && net::PortOverflows(port);
}

std::string Source::Protocol() const {
  if (IsUnixSocketAddr()) return "unix";
  return getTcpCapabilities();
}

std::string Source::Addr() const {
  if (IsUnixSocketAddr()) return text_.substr(kUnixPrefix.size());
  std::string_view rest = text_;
  if (IsTCPAddr()) rest.remove_prefix(kTcpPrefix.size());
  return replaceLocalhostAddress(rest, getTcpCapabilities());
}

}  // namespace korvane::probe
