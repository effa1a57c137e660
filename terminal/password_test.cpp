// Copyright korvane authors.

#include "terminal/password.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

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

// A signal at the prompt never leaves the terminal without echo: one that
// ends the program still ends it (even where the program blocks it for a
// watcher thread); one the program handles ends the read with an error.
TEST(ReadPassword, SignalsGiveTheTerminalBack) {
  enum class Setup { kNone, kBlockInterrupt, kHandleTermination };
  struct Case {
    std::string name;
    Setup setup;
    std::string typed;  // empty: signal is sent instead
    int signal;
    int wantSignal;  // the signal that ended it, or 0
    int wantExit;
  } cases[] = {
      {"ctrl-c", Setup::kNone, "\x03", 0, SIGINT, 0},
      {"ctrl-c where blocked", Setup::kBlockInterrupt, "\x03", 0, SIGINT, 0},
      {"termination", Setup::kNone, "", SIGTERM, SIGTERM, 0},
      {"hang-up", Setup::kNone, "", SIGHUP, SIGHUP, 0},
      {"handled termination", Setup::kHandleTermination, "", SIGTERM, 0, 4},
  };
  for (const auto& c : cases) {
    testing::Pty pty;
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(pty.slave(), TIOCSCTTY, 0);
      sigset_t set;
      sigemptyset(&set);
      if (c.setup == Setup::kBlockInterrupt) sigaddset(&set, SIGINT);
      sigprocmask(SIG_SETMASK, &set, nullptr);
      if (c.setup == Setup::kHandleTermination) signal(SIGTERM, [](int) {});
      auto got = ReadPassword(pty.slave());
      _exit(got.ok() ? 0 : got.status().message() == "interrupted" ? 4 : 3);
    }
    ASSERT_GT(pid, 0);
    std::string shown;
    ASSERT_TRUE(pty.WaitForEcho(false, &shown)) << c.name;
    if (!c.typed.empty()) {
      ASSERT_EQ(write(pty.master(), c.typed.data(), c.typed.size()),
                static_cast<ssize_t>(c.typed.size()));
    } else {
      kill(pid, c.signal);
    }
    const int status = testing::WaitForEnd(pid);
    if (c.wantSignal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.wantSignal)
          << c.name << " " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.wantExit)
          << c.name << " " << status;
    }
    struct termios after;
    tcgetattr(pty.slave(), &after);
    EXPECT_TRUE(after.c_lflag & ECHO) << c.name;
  }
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
