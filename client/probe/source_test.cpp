// Copyright korvane authors.

#include "client/probe/source.h"

#include <gtest/gtest.h>

namespace korvane::probe {
namespace {

TEST(Source, AddressForms) {
  std::string net = getTcpCapabilities();
  std::string loop = net == "tcp6" ? "[::1]" : "127.0.0.1";
  struct Case {
    std::string text, protocol, addr;
    bool unix_addr, tcp_addr;
    bool port_overflows = false;
  };
  const Case cases[] = {
      {"unix:///tmp/a.sock", "unix", "/tmp/a.sock", true, false},
      {"unix:///var/run/korvane/agent.sock", "unix", "/var/run/korvane/agent.sock", true, false},
      {"tcp://:8307", net, loop + ":8307", false, true},
      {"tcp://[::]:8307", net, loop + ":8307", false, true},
      {"tcp://:0", net, loop + ":0", false, true},
      {"tcp://10.0.0.5:8307", net, "10.0.0.5:8307", false, true},
      {"127.0.0.1:8307", net, "127.0.0.1:8307", false, false},
      {"tcp://127.0.0.1:65535", net, "127.0.0.1:65535", false, true},
      {"tcp://127.0.0.1:86240", net, "127.0.0.1:86240", false, true, true},
      {"tcp://[::]:65536", net, loop + ":65536", false, true, true},
      {"127.0.0.1:70000", net, "127.0.0.1:70000", false, false, true},
      {"unix:///tmp/86240", "unix", "/tmp/86240", true, false},
  };
  for (const auto& c : cases) {
    Source s(c.text);
    EXPECT_EQ(s.Protocol(), c.protocol) << c.text;
    EXPECT_EQ(s.Addr(), c.addr) << c.text;
    EXPECT_EQ(s.IsUnixSocketAddr(), c.unix_addr) << c.text;
    EXPECT_EQ(s.IsTCPAddr(), c.tcp_addr) << c.text;
    EXPECT_EQ(s.PortOverflows(), c.port_overflows) << c.text;
    EXPECT_EQ(s.String(), c.text);
  }
  // The detection ran once for all of the above.
  EXPECT_EQ(TcpDetectionRunsForTest(), 1);
}

TEST(Source, LocalAnyReplacementPerNetwork) {
  EXPECT_EQ(replaceLocalhostAddress(":8307", "tcp6"), "[::1]:8307");
  EXPECT_EQ(replaceLocalhostAddress("[::]:8307", "tcp6"), "[::1]:8307");
  EXPECT_EQ(replaceLocalhostAddress(":8307", "tcp4"), "127.0.0.1:8307");
  EXPECT_EQ(replaceLocalhostAddress("host:1", "tcp6"), "host:1");
  EXPECT_EQ(replaceLocalhostAddress("noport", "tcp"), "noport");
}

}  // namespace
}  // namespace korvane::probe
