// Copyright korvane authors.
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korvane::testing {

namespace {

// poll() for POLLIN on fd until it is ready or wait passes, across signals.
bool readable(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace

UdpSink::UdpSink() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot bind a UDP socket on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
}

UdpSink::~UdpSink() {
  if (fd_ >= 0) close(fd_);
}

std::string UdpSink::URL() const { return "udp://127.0.0.1:" + std::to_string(port_); }

std::string UdpSink::Next(std::chrono::milliseconds wait) {
  if (fd_ < 0 || !readable(fd_, wait)) return "";
  // Room for the largest UDP payload: a datagram is never cut short.
  std::string got(65536, '\0');
  const ssize_t n = recv(fd_, got.data(), got.size(), MSG_DONTWAIT);
  if (n < 0) return "";
  got.resize(static_cast<size_t>(n));
  ++counts_[got];
  return got;
}

int UdpSink::WaitFor(const std::string& datagram, int n, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (counts_[datagram] < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Next(left);
  }
  return counts_[datagram];
}

int UdpSink::Count(const std::string& datagram) {
  while (!Empty()) {
  }
  return counts_[datagram];
}

RawHttpPeer::RawHttpPeer() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) {
    ADD_FAILURE() << "cannot listen on loopback: " << l.status().message();
    return;
  }
  listener_ = std::move(*l);
}

std::string RawHttpPeer::URL() const {
  return listener_ ? "http://" + listener_->Addr() : "http://127.0.0.1:0";
}

bool RawHttpPeer::Accept(std::chrono::milliseconds wait) {
  Close();
  head_.clear();
  if (!listener_ || !readable(listener_->fd(), wait)) return false;
  auto c = listener_->TryAccept();
  if (!c.ok() || *c == nullptr) return false;
  conn_ = std::move(*c);
  conn_->SetReadDeadline(std::chrono::steady_clock::now() + wait);
  char buf[4096];
  for (;;) {
    const size_t end = head_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_.resize(end + 4);
      return true;
    }
    auto n = conn_->Read(buf, sizeof buf);
    if (!n.ok()) return false;
    head_.append(buf, *n);
  }
}

void RawHttpPeer::Send(std::string_view bytes) {
  if (!conn_) return;
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  (void)conn_->Write(bytes);
}

void RawHttpPeer::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
}

}  // namespace korvane::testing
