// Copyright korvane authors.
//
// Real peers on loopback for the tests of the network clients: a UDP sink that
// stands for a StatsD server, and a raw HTTP peer that a test drives step by
// step (a peer that stalls, drips or hangs up, which a real server will not
// do on demand). Every wait is a poll on the socket with a generous bound, so
// a slow machine only makes a failing test slower. Each belongs to one thread
// at a time. Failures to set up are test failures (gtest).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/net.h"

namespace korvane::testing {

// A UDP socket bound to 127.0.0.1 on a port the system chooses. Every datagram
// read, by whichever call, is counted.
class UdpSink {
 public:
  UdpSink();
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  int port() const { return port_; }
  // "udp://127.0.0.1:<port>".
  std::string URL() const;
  // The next datagram, or "" when none comes within wait.
  std::string Next(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Whether nothing is waiting now; reads (and counts) what is.
  bool Empty() { return Next(std::chrono::milliseconds(0)).empty(); }
  // Reads until datagram was received n times in all, at most wait; gives how
  // many times it was.
  int WaitFor(const std::string& datagram, int n,
              std::chrono::milliseconds wait = std::chrono::seconds(60));
  // How many times datagram was received, including what is waiting now.
  int Count(const std::string& datagram);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::map<std::string, int> counts_;
};

// A TCP listener on 127.0.0.1 that takes one HTTP connection at a time and
// answers only what the test sends. Send may be called from another thread
// than the one that accepted, while that one does not use the peer.
class RawHttpPeer {
 public:
  RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Takes one connection and reads its request head, at most wait for both;
  // gives whether it did.
  bool Accept(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // The last accepted request's head, through its blank line.
  const std::string& head() const { return head_; }
  // Writes bytes; a client that left is no failure here (tests make it leave).
  void Send(std::string_view bytes);
  // Hangs up the connection: the client reads end of stream.
  void Close();

 private:
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<net::Conn> conn_;
  std::string head_;
};

}  // namespace korvane::testing
