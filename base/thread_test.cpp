// Copyright korvane authors.
#include "base/thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "base/clock.h"

namespace korvane {
namespace {

// Root's processes are not limited: the process becomes nobody.
void leaveRoot() {
  if (::geteuid() == 0 &&
      (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
    ::_exit(3);
  }
}

// Leaves this process no room for another thread: a limit of one process for
// its user.
void refuseThreads() {
  leaveRoot();
  const rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
}

void reportRefusal(const std::string& reason) {
  const std::string line = "reported: " + reason + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Whatever starts the thread, a refusal ends the process in one place, with
// its line (the program's reporter's when one is set) and exit code 1: never
// the abort a joinable thread dropped on the way out would give.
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

// A child added to be ended on refusal (the program a command runs for the
// user) does not outlive the process, left running with parent 1: it is
// ended and reaped first, also when it ignores SIGTERM.
TEST(ThreadDeathTest, ARefusedThreadEndsTheChildrenItWasGiven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A dying process runs this test afresh up to its own statement: it names
  // its child's id in a file named after its parent, this process.
  const auto said = [](pid_t test, bool ignoresTerm) {
    return fmt::format("/tmp/korvane-thread-child-{}-{}", test, ignoresTerm);
  };
  const bool kinds[] = {false, true};
  for (const bool ignoresTerm : kinds) {
    EXPECT_EXIT(
        {
          leaveRoot();
          int ready[2];
          if (::pipe(ready) != 0) ::_exit(5);
          const pid_t child = StartChildToEndOnRefusal([&] {
            const pid_t pid = ::fork();
            if (pid == 0) {
              if (ignoresTerm) ::signal(SIGTERM, SIG_IGN);
              (void)!::write(ready[1], "r", 1);
              // Left running, it must not hold the test's pipe from its parent open.
              ::close_range(3, ~0U, 0);
              for (;;) ::pause();
            }
            return pid;
          });
          char r;
          if (child <= 0 || ::read(ready[0], &r, 1) != 1) ::_exit(6);
          std::ofstream(said(::getppid(), ignoresTerm)) << child;
          refuseThreads();
          StartThread([] {}).join();
        },
        ::testing::ExitedWithCode(kThreadRefusedExit),
        "Cannot start a thread: Resource temporarily unavailable\n")
        << ignoresTerm;
  }
  for (const bool ignoresTerm : kinds) {
    pid_t child = 0;
    std::ifstream(said(::getpid(), ignoresTerm)) >> child;
    std::remove(said(::getpid(), ignoresTerm).c_str());
    EXPECT_GT(child, 0) << ignoresTerm;
    if (child <= 0) continue;
    errno = 0;
    const bool alive = ::kill(child, 0) == 0;
    EXPECT_FALSE(alive) << "child " << child << " still runs; ignores SIGTERM: " << ignoresTerm;
    EXPECT_EQ(errno, ESRCH) << ignoresTerm;
    if (alive) ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace korvane
