// Copyright korvane authors.

#include "src/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

int g_previous_calls = 0;
// A distinct function whose address shows which handler is installed.
void PreviousHandler(int) { g_previous_calls++; }

TEST(CrashHandler, RestoresThePreviousHandler) {
  struct sigaction previous = {};
  previous.sa_handler = PreviousHandler;
  sigemptyset(&previous.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &previous, nullptr), 0);

  // Installing must replace the known handler, and restoring must put exactly it back.
  kvn_crash_handler_install(2, 1);
  EXPECT_TRUE(kvn_crash_handler_armed());
  struct sigaction now;
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_handler, kvn_sigsegv_handler);

  kvn_crash_handler_restore();
  EXPECT_FALSE(kvn_crash_handler_armed());
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_handler, PreviousHandler);

  // The default action is set again so later tests in the process do not inherit the stub.
  signal(SIGSEGV, SIG_DFL);
}

TEST(CrashHandlerDeathTest, LogsTheFaultAndEndsWithTheSignal) {
  // The threadsafe style runs the death statement in a fresh process, away from gtest's other
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must die by SIGSEGV after writing the fatal line, the backtrace header and at least
  // one frame line to stderr.
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);  // a sanitizer runtime may have its own handler
        kvn_crash_handler_install(2, 1);
        raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV),
      "\\([0-9]+\\): \\[Fatal Error\\] Korvane Probe received a SIGSEGV\n"
      ".*: \\[Error\\] C backtrace :\n"
      ".*: \\[Error\\] \\[\\*\\] .*\n");
}

TEST(CrashHandlerDeathTest, LevelZeroWritesOnlyTheFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Anchored with ^ and $, so level 0 allows the fatal line and nothing else.
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);
        kvn_crash_handler_install(2, 0);
        raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV),
      "^[^\n]*\\[Fatal Error\\] Korvane Probe received a SIGSEGV\n$");
}

TEST(CrashHandlerDeathTest, ChainsToThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The previous handler exits with 7. Seeing that code shows the signal reached it after the
  // crash handler wrote its line.
  EXPECT_EXIT(
      {
        struct sigaction previous = {};
        previous.sa_handler = [](int) {
          static const char kText[] = "previous handler ran\n";
          (void)!write(2, kText, sizeof(kText) - 1);
          _exit(7);
        };
        sigemptyset(&previous.sa_mask);
        sigaction(SIGSEGV, &previous, nullptr);
        kvn_crash_handler_install(2, -1);
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(7), "Korvane Probe received a SIGSEGV\nprevious handler ran");
}

}  // namespace
