// Copyright korvane authors.
//
// Source: the agent socket address as one text ("unix:///path" or
// "tcp://host:port"), and the TCP network that this host can use on its
// loopback interface, found once per process on first use. A local-any host
// (empty or "[::]") always becomes the loopback address, so that "tcp://:0"
// never listens beyond this machine. Source is a plain value; the network
// detection is thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane::probe {

class Source {
 public:
  Source() = default;
  explicit Source(std::string text) : text_(std::move(text)) {}

  // "unix" for a unix socket address, else the process's TCP network.
  std::string Protocol() const;
  // The path of a unix address, else host:port with local-any replaced.
  std::string Addr() const;
  bool IsUnixSocketAddr() const;
  bool IsTCPAddr() const;
  // A TCP address whose port is written in digits above 65535: listening or
  // dialling refuses it, so settings refuse it first.
  bool PortOverflows() const;
  // An address with neither prefix; nothing relies on it.
  bool IsFile() const { return !IsUnixSocketAddr() && !IsTCPAddr(); }
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// The TCP network ("tcp", "tcp6" or "tcp4") whose loopback works here; computed
// once and kept.
std::string getTcpCapabilities();
// An empty or "[::]" host becomes "[::1]" for "tcp6" and "127.0.0.1" otherwise.
std::string replaceLocalhostAddress(std::string_view addr, std::string_view network);
// How many times the detection has run in this process (tests).
int TcpDetectionRunsForTest();

}  // namespace korvane::probe
