// Copyright korvane authors.

#include "base/thread.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "base/mutex.h"

namespace korvane {

namespace {

std::atomic<ThreadRefusalReporter> g_reporter{nullptr};

// Taken by a refusal for good: the children it ends are not removed (and
// reaped) under it meanwhile.
Mutex g_childrenMu;
std::vector<pid_t> g_children KVN_GUARDED_BY(g_childrenMu);
// Children being started: a refusal waits until they are in g_children.
int g_starting KVN_GUARDED_BY(g_childrenMu) = 0;
bool g_refused KVN_GUARDED_BY(g_childrenMu) = false;
CondVar g_started;

// True once the child has ended, waiting at most span for it.
bool endedWithin(pid_t child, std::chrono::milliseconds span) {
  // A descriptor that becomes readable when the child ends: no thread and no
  // signal handler are needed to wait for it with a bound.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(span.count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc > 0;
}

void endChild(pid_t child) {
  (void)::kill(child, SIGTERM);
  if (!endedWithin(child, kChildEndGrace)) (void)::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void SetThreadRefusalReporter(ThreadRefusalReporter reporter) { g_reporter.store(reporter); }

pid_t StartChildToEndOnRefusal(const std::function<pid_t()>& start) {
  {
    MutexLock lock(g_childrenMu);
    // Once a refusal is under way the process ends: nothing more starts.
    while (g_refused) g_started.Wait(g_childrenMu);
    ++g_starting;
    g_children.reserve(g_children.size() + 1);
  }
  const pid_t child = start();
  MutexLock lock(g_childrenMu);
  if (child > 0) g_children.push_back(child);
  --g_starting;
  g_started.NotifyAll();
  return child;
}

void RemoveChildToEndOnRefusal(pid_t child) {
  MutexLock lock(g_childrenMu);
  std::erase(g_children, child);
}

void ThreadRefused(const std::system_error& e) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  const std::string reason = e.code().message();
  if (ThreadRefusalReporter reporter = g_reporter.load()) {
    reporter(reason);
  } else {
    const std::string line = "Cannot start a thread: " + reason + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  g_childrenMu.Lock();
  g_refused = true;
  while (g_starting > 0) g_started.Wait(g_childrenMu);
  for (pid_t child : g_children) endChild(child);
  // Other threads run: static destructors would race them.
  std::_Exit(kThreadRefusedExit);
}

}  // namespace korvane
