// Copyright korvane authors.
#include "client/collector/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace korvane::collector {
namespace {

int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

bool caughtByDefault(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

// Only signals that can be caught are watched, a refusal holds nothing, and
// the watcher thread lives exactly as long as some subscription.
TEST(Signals, CatchableOnlyAndTheWatcherEndsWithTheLastSubscription) {
  // A runtime may start a helper of its own with the process's second thread
  // (a thread sanitizer does): one started and ended here keeps it out of the
  // counts below.
  std::thread([] {}).join();
  const int64_t before = threadCount();
  for (int uncatchable : {SIGKILL, SIGSTOP, 0}) {
    auto refused = Subscribe({SIGUSR1, uncatchable});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().message(),
              "cannot watch signal " + std::to_string(uncatchable) + ": it cannot be caught");
    EXPECT_TRUE(caughtByDefault(SIGUSR1));
  }
  EXPECT_EQ(threadCount(), before);
  {
    auto usr1 = Subscribe({SIGUSR1});
    auto both = Subscribe({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(usr1.ok() && both.ok());
    EXPECT_EQ(threadCount(), before + 1) << "one watcher for every subscription";
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ((*usr1)->C().Receive().value_or(0), SIGUSR1);
    EXPECT_EQ((*both)->C().Receive().value_or(0), SIGUSR1);
    (*usr1)->Cancel();
    EXPECT_FALSE(caughtByDefault(SIGUSR1)) << "still held by the other subscription";
  }
  EXPECT_TRUE(caughtByDefault(SIGUSR1));
  EXPECT_TRUE(caughtByDefault(SIGUSR2));
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace korvane::collector
