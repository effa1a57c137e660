// Copyright korvane authors.

#include "terminal/password.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace korvane::terminal {
namespace {

std::string drain(int fd) {
  std::string got;
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, 50) > 0) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(ReadPassword, NoEchoAndSettingsRestored) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios before;
  tcgetattr(slave, &before);
  ASSERT_TRUE(before.c_lflag & ECHO);

  Result<std::string> got = Error("not read");
  std::thread reader([&] { got = ReadPassword(slave); });
  // Type only once echo is off, as a person would after the prompt.
  for (;;) {
    struct termios now;
    tcgetattr(slave, &now);
    if (!(now.c_lflag & ECHO)) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(write(master, "s3cr et\r", 8), 8);
  reader.join();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "s3cr et");
  EXPECT_EQ(drain(master).find("s3cr"), std::string::npos);  // never echoed

  struct termios after;
  tcgetattr(slave, &after);
  EXPECT_TRUE(after.c_lflag & ECHO);
  close(master);
  close(slave);
}

TEST(ReadPassword, FailsOnANonTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(ReadPassword(p[0]).ok());
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace korvane::terminal
