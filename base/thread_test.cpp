// Copyright korvane authors.
#include "base/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "base/clock.h"

namespace korvane {
namespace {

// Leaves this process no room for another thread: a limit of one process for
// its user, which must not be root (root's processes are not limited).
void refuseThreads() {
  if (::geteuid() == 0 &&
      (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
    ::_exit(3);
  }
  const rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
}

void reportRefusal(const std::string& reason) {
  const std::string line = "reported: " + reason + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Whatever starts the thread, a refusal ends the process in one place, with
// its line (the program's reporter's when one is set) and exit code 1: never
// an abort, which a joinable thread dropped on the way out gave.
TEST(ThreadDeathTest, ARefusedThreadEndsTheProcessInOnePlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void()> start;
  } starts[] = {
      {"a thread", [] { StartThread([] {}).join(); }},
      {"a jthread", [] { (void)StartThread<std::jthread>([](std::stop_token) {}); }},
      {"a timer service", [] { TimerService timers; }},
  };
  for (const auto& s : starts) {
    EXPECT_EXIT(
        {
          refuseThreads();
          s.start();
        },
        ::testing::ExitedWithCode(kThreadRefusedExit),
        "Cannot start a thread: Resource temporarily unavailable\n")
        << s.name;
    EXPECT_EXIT(
        {
          SetThreadRefusalReporter(reportRefusal);
          refuseThreads();
          s.start();
        },
        ::testing::ExitedWithCode(kThreadRefusedExit),
        "reported: Resource temporarily unavailable\n")
        << s.name;
  }
}

}  // namespace
}  // namespace korvane
