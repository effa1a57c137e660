// Copyright korvane authors.
#include "testing/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane::testing {
namespace {

using std::chrono::milliseconds;

// Each call opens a fresh unbound socket and closes it. The check is that sendto took the whole
// datagram at once.
void sendTo(int port, const std::string& datagram) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
      static_cast<ssize_t>(datagram.size()));
  close(fd);
}

// Counts hold every datagram received, whichever call read it; a datagram
// larger than a typical buffer arrives whole.
TEST(UdpSink, ReadsInOrderAndCountsWhateverReadIt) {
  UdpSink sink;
  ASSERT_GT(sink.port(), 0);
  EXPECT_EQ(sink.URL(), "udp://127.0.0.1:" + std::to_string(sink.port()));
  EXPECT_TRUE(sink.Empty());
  const std::string big(9000, 'b');
  // All three are sent before any read, so they wait queued in the socket, and the reads below
  // expect them back in send order.
  for (const std::string& d : {std::string("a:1|c"), big, std::string("a:1|c")}) {
    sendTo(sink.port(), d);
  }
  EXPECT_EQ(sink.Next(), "a:1|c");
  EXPECT_EQ(sink.Next(), big);
  // Count also reads the copy still waiting, so the queue is empty afterwards, which the next line
  // checks.
  EXPECT_EQ(sink.Count("a:1|c"), 2) << "one read by Next, one still waiting";
  EXPECT_TRUE(sink.Empty());
  sendTo(sink.port(), "a:1|c");
  // Three in all: two from the first batch (one read by Next, one read by Count) and the one just
  // sent.
  EXPECT_EQ(sink.WaitFor("a:1|c", 3), 3);
  // Fewer than asked within the bound: what there is, no wait past it.
  EXPECT_EQ(sink.WaitFor("a:1|c", 4, milliseconds(0)), 3);
  // The zero-bound WaitFor above has already read everything, so nothing is left to read.
  EXPECT_EQ(sink.Next(milliseconds(0)), "");
}

TEST(RawHttpPeer, KeepsTheHeadAndAnswersOnlyWhatTheTestSends) {
  RawHttpPeer peer;
  // With a zero wait the listener is polled once; nothing has dialed it yet, so Accept gives
  // false.
  EXPECT_FALSE(peer.Accept(milliseconds(0))) << "no client yet";
  const std::string url = peer.URL();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  auto c =
      net::Dial("tcp", url.substr(7), std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto& conn = **c;
  conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  // The request is written before Accept, so its whole head is already waiting when Accept reads
  // it.
  ASSERT_TRUE(conn.Write("POST /x HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.head(), "POST /x HTTP/1.1\r\nHost: h\r\n\r\n");
  peer.Send("HTTP/1.1 204 No Content\r\n\r\n");
  peer.Close();
  // ReadToEnd succeeds only because Close hung up; without that the read would run until the
  // one-minute deadline.
  net::BufferedReader r(&conn);
  std::string got;
  ASSERT_TRUE(r.ReadToEnd(&got).ok()) << "the client reads end of stream";
  EXPECT_EQ(got, "HTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace
}  // namespace korvane::testing
