// Copyright korvane authors.

#include "base/net/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/testing.h"

namespace korvane::net {
namespace {

using ::testing::HasSubstr;

struct Pair {
  Pair() {
    auto p = SocketPair();
    EXPECT_TRUE(p.ok());
    // A failed SocketPair is only marked as a failure; the test still goes on to move from the
    // Result.
    a = std::move(p->first);
    b = std::move(p->second);
  }
  std::unique_ptr<Conn> a, b;
};

// The 36-byte input is larger than the 16-byte buffer, so lines, peeks and exact reads must each
// refill the buffer from the connection as they go.
TEST(BufferedReader, LinesPeeksAndExactReads) {
  Pair p;
  ASSERT_TRUE(p.a->Write("one\ntwo\nKorvane-Yaml-Size: 3\nabcrest").ok());
  // CloseWrite gives the reader end of stream after "rest". No deadline is set, so without it the
  // last ReadLine would wait forever.
  ASSERT_TRUE(p.a->CloseWrite().ok());
  BufferedReader br(p.b.get(), 16);
  std::string line;
  ASSERT_TRUE(br.ReadLine(&line).ok());
  EXPECT_EQ(line, "one\n");
  ASSERT_TRUE(br.ReadLine(&line).ok());
  EXPECT_EQ(line, "two\n");
  // A peek of the whole buffer size must compact and refill, not fail.
  auto peek = br.Peek(16);
  ASSERT_TRUE(peek.ok()) << peek.status().message();
  EXPECT_EQ(*peek, "Korvane-Yaml-Siz");
  // 17 is more than Size() of 16, which breaks Peek's rule n <= Size(), so it fails instead of
  // growing the buffer.
  EXPECT_FALSE(br.Peek(17).ok());
  ASSERT_TRUE(br.ReadLine(&line).ok());
  EXPECT_EQ(line, "Korvane-Yaml-Size: 3\n");
  char buf[3];
  ASSERT_TRUE(br.ReadFull(buf, 3).ok());
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The last line has no LF: its bytes come back with the end of stream.
  Status st = br.ReadLine(&line);
  EXPECT_TRUE(st.IsEndOfStream());
  EXPECT_EQ(line, "rest");
  // Once end of stream has been reached, a further ReadLine gives EOF again and leaves line empty.
  st = br.ReadLine(&line);
  EXPECT_TRUE(st.IsEndOfStream());
  EXPECT_EQ(line, "");
}

// Each case gets a fresh pair and a 64-byte reader. An empty error means the operation must
// succeed, since the test compares that against the status message.
TEST(BufferedReader, ShortAndOversizedInputs) {
  struct Case {
    std::string input;
    std::function<Status(BufferedReader&)> op;
    std::string error;
  };
  std::string sink;
  std::vector<Case> cases = {
      {"ab",
       [](BufferedReader& br) {
         char b[5];
         // Two of the five bytes arrive, then end of stream. A partial read is reported as
         // "unexpected EOF".
         return br.ReadFull(b, 5);
       },
       "unexpected EOF"},
      {"",
       [](BufferedReader& br) {
         char b[5];
         // With no byte at all, the result is plain "EOF", not "unexpected EOF".
         return br.ReadFull(b, 5);
       },
       "EOF"},
      {std::string(100, 'x') + "\n",
       [](BufferedReader& br) {
         std::string l;
         // The 101-byte line, LF included, is longer than both max_len (50) and the 64-byte
         // buffer.
         return br.ReadLine(&l, 50);
       },
       "line too long"},
      {std::string(5000, 'y'),
       [&](BufferedReader& br) {
         sink.clear();
         // 5000 bytes against a limit of 4999 means one byte too many. The limit's number appears
         // in the message.
         return br.ReadToEnd(&sink, 4999);
       },
       "stream exceeds the limit of 4999 bytes"},
      {std::string(5000, 'y'), [](BufferedReader& br) { return br.Peek(3).status(); }, ""},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.a->Write(c.input).ok());
    // The sending side is closed before any operation runs, so each one meets end of stream
    // instead of blocking.
    ASSERT_TRUE(p.a->CloseWrite().ok());
    BufferedReader br(p.b.get(), 64);
    Status st = c.op(br);
    EXPECT_EQ(st.message(), c.error) << c.input.substr(0, 10);
  }
}

TEST(BufferedReader, LargeExactReadAndReadToEndKeepBufferedBytes) {
  Pair p;
  std::string payload(200000, 'z');
  // The payload is far larger than the 4096-byte buffer and than what the socket holds. The writer
  // would block until the reader drains it, so it runs on its own thread.
  std::thread writer([&] {
    ASSERT_TRUE(p.a->Write("head\n" + payload + "tail").ok());
    (void)p.a->CloseWrite();
  });
  BufferedReader br(p.b.get(), 4096);
  std::string line;
  ASSERT_TRUE(br.ReadLine(&line).ok());
  std::string big(payload.size(), '\0');
  // ReadFull must first hand over the bytes already buffered after "head\n", then read the rest
  // straight from the connection.
  ASSERT_TRUE(br.ReadFull(big.data(), big.size()).ok());
  EXPECT_EQ(big, payload);
  std::string rest;
  // ReadToEnd also starts with whatever is still buffered, so "tail" must not be lost between the
  // two calls.
  ASSERT_TRUE(br.ReadToEnd(&rest).ok());
  EXPECT_EQ(rest, "tail");
  writer.join();
}

TEST(Conn, ReadDeadlineGivesTimeout) {
  Pair p;
  // Nothing is ever written to b, so Read can end only when its 30 ms deadline passes.
  p.b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  char c;
  auto r = p.b->Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsTimeout());
  EXPECT_EQ(r.status().message(), "i/o timeout");
  // A past deadline fails at once, also for writes that would block.
  p.a->SetWriteDeadline(std::chrono::steady_clock::now());
  std::string chunk(1 << 20, 'q');
  Status st;
  // The peer never reads. Up to 64 writes of 1 MiB fill the socket until Write has to wait, and
  // the already-past deadline then fails it. The loop stops at the first failure.
  for (int i = 0; i < 64 && st.ok(); i++) st = p.a->Write(chunk);
  EXPECT_TRUE(st.IsTimeout());
}

TEST(Conn, CloseWakesABlockedRead) {
  Pair p;
  Result<size_t> r = size_t{0};
  std::thread reader([&] {
    char c;
    r = p.b->Read(&c, 1);
  });
  // Close may come before or after the reader enters Read. Either way Read must end as closed, and
  // a later Write must report closed too.
  p.b->Close();
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsClosed());
  EXPECT_TRUE(p.b->Write("x").IsClosed());
}

TEST(Conn, WriteToClosedPeerFailsWithoutSignal) {
  Pair p;
  p.b->Close();
  Status st = p.a->Write("hello");
  // The first writes may still succeed after the peer's Close, so up to four are tried before a
  // failure is expected.
  for (int i = 0; i < 3 && st.ok(); i++) st = p.a->Write("hello");
  EXPECT_FALSE(st.ok());  // and the process is still alive: no SIGPIPE
}

TEST(Listener, UnixAndTcpRoundTrip) {
  testing::TempDir dir("kvn-net");
  struct Case {
    std::string network, addr;
  };
  // Port 0 lets the system choose a port. Addr() then reports the real port, and that is what Dial
  // uses.
  for (const Case& c : {Case{"unix", dir.path() + "/a.sock"}, Case{"tcp", "127.0.0.1:0"},
                        Case{"tcp4", "127.0.0.1:0"}}) {
    auto l = Listen(c.network, c.addr);
    ASSERT_TRUE(l.ok()) << c.network << ": " << l.status().message();
    std::string addr = (*l)->Addr();
    std::thread server([&] {
      auto conn = (*l)->Accept();
      ASSERT_TRUE(conn.ok());
      BufferedReader br(conn->get());
      std::string line;
      ASSERT_TRUE(br.ReadLine(&line).ok());
      ASSERT_TRUE((*conn)->Write("echo " + line).ok());
      if (c.network != "unix") {
        int v = 0;
        socklen_t len = sizeof v;
        // Accepted TCP connections, not just dialed ones, must have TCP_NODELAY set to 1.
        getsockopt((*conn)->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
        EXPECT_EQ(v, 1);
      }
    });
    auto conn = Dial(c.network, addr, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    ASSERT_TRUE((*conn)->Write("hi\n").ok());
    BufferedReader br(conn->get());
    std::string line;
    ASSERT_TRUE(br.ReadLine(&line).ok());
    EXPECT_EQ(line, "echo hi\n");
    server.join();
    (*l)->Close();
  }
  // A closed unix listener removes its path.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.sock"));
}

// Whenever Close comes, even as Accept is about to call the system (the
// socket then shut down under it), the waiting Accept ends as closed: an
// accepting loop tells its own end from a failure by that.
TEST(Listener, CloseWakesAccept) {
  // Two thousand rounds, with a yield before Close in every odd round, vary where Close lands
  // relative to the start of Accept.
  for (int i = 0; i < 2000; ++i) {
    auto l = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    Status st;
    std::thread t([&] { st = (*l)->Accept().status(); });
    if (i % 2 == 1) std::this_thread::yield();
    (*l)->Close();
    t.join();
    ASSERT_TRUE(st.IsClosed()) << i << ": " << st.message();
  }
}

// What an event loop uses: nothing here may block, whatever the peer does.
TEST(Conn, NonWaitingReadsWritesAndAccepts) {
  Pair p;
  char buf[64];
  // Nothing has been sent yet, so ReadSome returns 0 at once instead of waiting.
  auto r = p.b->ReadSome(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u) << "nothing sent yet";
  // A peer that never reads: WriteSome takes what fits and then reports no room.
  std::string chunk(1 << 20, 'q');
  size_t total = 0;
  for (;;) {
    auto w = p.a->WriteSome(chunk);
    ASSERT_TRUE(w.ok());
    if (*w == 0) break;
    total += *w;
  }
  EXPECT_GT(total, 0u);
  size_t drained = 0;
  // The reader drains with ReadSome until it returns 0. The byte count must equal the bytes
  // WriteSome reported, so WriteSome's counts must match what the reader receives.
  for (auto n = p.b->ReadSome(buf, sizeof buf); n.ok() && *n > 0;
       n = p.b->ReadSome(buf, sizeof buf))
    drained += *n;
  EXPECT_EQ(drained, total);
  p.a->Close();
  // Once the peer closes and the socket has been drained, ReadSome reports end of stream rather
  // than 0.
  EXPECT_TRUE(p.b->ReadSome(buf, sizeof buf).status().IsEndOfStream());

  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto none = (*l)->TryAccept();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto c = Dial("tcp", (*l)->Addr());
  ASSERT_TRUE(c.ok());
  pollfd ready{(*l)->fd(), POLLIN, 0};  // the handshake may still be under way
  // Dial returning does not yet mean the listener is readable. The test waits up to 60 s so that
  // TryAccept has a connection to take.
  ASSERT_EQ(::poll(&ready, 1, 60000), 1);
  auto got = (*l)->TryAccept();
  ASSERT_TRUE(got.ok());
  EXPECT_NE(*got, nullptr);
  (*l)->Close();
  EXPECT_TRUE((*l)->TryAccept().status().IsClosed());
}

// Bytes an event loop already read come first, then the connection.
TEST(BufferedReader, StartsWithBytesAlreadyRead) {
  Pair p;
  const std::string seed = "first line\n" + std::string(10000, 's');
  // The 10011-byte seed is larger than the default size of 4096, so the buffer grows to hold it.
  BufferedReader br(p.b.get(), seed);
  ASSERT_TRUE(p.a->Write("tail\n").ok());
  p.a->Close();
  std::string line;
  ASSERT_TRUE(br.ReadLine(&line).ok());
  EXPECT_EQ(line, "first line\n");
  ASSERT_TRUE(br.ReadLine(&line).ok());
  // The second line joins 10000 seeded bytes with "tail\n" read from the connection.
  EXPECT_EQ(line, std::string(10000, 's') + "tail\n");
}

TEST(Listener, RefusesTooLongUnixPathAndBadAddresses) {
  // The 125-byte path is longer than the 107-byte limit.
  EXPECT_THAT(Listen("unix", "/tmp/" + std::string(120, 'a')).status().message(),
              HasSubstr("invalid unix socket path"));
  EXPECT_THAT(Listen("tcp", "127.0.0.1").status().message(), HasSubstr("missing port in address"));
  EXPECT_THAT(Dial("unix", "/nonexistent/dir/x.sock").status().message(),
              HasSubstr("dial unix /nonexistent/dir/x.sock"));
}

// A port past 16 bits is refused, never taken modulo 65536 (86240 as 20704).
TEST(Listener, RefusesPortsAbove65535) {
  // 65536 is one past the range, 86240 would wrap to 20704, and the 20-digit port does not fit in
  // 64 bits.
  for (const char* port : {"65536", "86240", "99999999999999999999"}) {
    const std::string addr = std::string("127.0.0.1:") + port;
    EXPECT_THAT(Listen("tcp", addr).status().message(), HasSubstr(addr + ": invalid port"));
    EXPECT_THAT(Dial("tcp", addr).status().message(), HasSubstr(addr + ": invalid port"));
  }
  struct Case {
    std::string port;
    bool overflows;
  } cases[] = {{"0", false},       {"00000", false},    {"65535", false},
               {"0065535", false}, {"http", false},     {"", false},
               {"65536", true},    {"000065536", true}, {"123456", true}};
  // Leading zeros do not count toward the limit. Service names and the empty port are left for the
  // resolver to judge.
  for (const auto& c : cases) EXPECT_EQ(PortOverflows(c.port), c.overflows) << c.port;
  auto l = Listen("tcp", "127.0.0.1:00000");
  ASSERT_TRUE(l.ok()) << l.status().message();
  // "00000" is port 0, so the system picks the port and Addr() reports that chosen port.
  EXPECT_NE((*l)->Addr(), "127.0.0.1:0");
}

TEST(SplitHostPort, Forms) {
  std::string h, p;
  // The brackets around a v6 host are removed.
  ASSERT_TRUE(SplitHostPort("[::1]:80", &h, &p).ok());
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "80");
  ASSERT_TRUE(SplitHostPort(":0", &h, &p).ok());
  EXPECT_EQ(h, "");
  EXPECT_EQ(p, "0");
  // A v6 host without brackets is refused, because its colons make the port ambiguous.
  EXPECT_FALSE(SplitHostPort("::1:80", &h, &p).ok());
}

}  // namespace
}  // namespace korvane::net
