// Copyright korvane authors.

#include "base/thread.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace korvane {

namespace {

std::atomic<ThreadRefusalReporter> g_reporter{nullptr};

}  // namespace

void SetThreadRefusalReporter(ThreadRefusalReporter reporter) { g_reporter.store(reporter); }

void ThreadRefused(const std::system_error& e) {
  const std::string reason = e.code().message();
  if (ThreadRefusalReporter reporter = g_reporter.load()) {
    reporter(reason);
  } else {
    const std::string line = "Cannot start a thread: " + reason + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  // Other threads run: static destructors would race them.
  std::_Exit(kThreadRefusedExit);
}

}  // namespace korvane
