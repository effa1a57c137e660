// Copyright korvane authors.

#include "terminal/password.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/testing.h"

namespace korvane::terminal {
namespace {

TEST(ReadPassword, NoEchoAndSettingsRestored) {
  testing::Pty pty;
  const int master = pty.master(), slave = pty.slave();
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
  std::string echoed;
  pty.Drain(&echoed, std::chrono::milliseconds(50));
  EXPECT_EQ(echoed.find("s3cr"), std::string::npos);  // never echoed

  struct termios after;
  tcgetattr(slave, &after);
  EXPECT_TRUE(after.c_lflag & ECHO);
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
