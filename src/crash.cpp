// Copyright korvane authors.

#include "src/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "src/log_line.h"

namespace {

// Frames are kept on the handler's stack, so the array has a fixed size.
constexpr int kMaxFrames = 20;

// State read by the handler; written only while the handler is not armed.
struct CrashState {
  bool armed;
  int fd;
  int64_t level;
  int64_t utc_offset;
  struct sigaction previous;
};
// A zero-initialized global, so the handler starts unarmed.
CrashState g_crash;

void WriteAll(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    // A failed or empty write ends the line without retrying.
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteLine(int level, const char* message) {
  struct timespec now;
  // The UTC offset was captured at install because localtime is not async-signal-safe; only
  // clock_gettime runs here.
  clock_gettime(CLOCK_REALTIME, &now);
  char line[256];
  size_t n = korvane::ext::FormatLogPrefix(line, sizeof(line), now.tv_sec, g_crash.utc_offset,
                                           static_cast<long>(getpid()), level);
  korvane::ext::AppendText(line, sizeof(line), &n, message);
  WriteAll(g_crash.fd, line, n);
}

}  // namespace

void kvn_crash_handler_install(int log_fd, int64_t log_level) {
  if (g_crash.armed) return;
  // backtrace() loads its unwinder on first use; do it now, not inside the handler.
  void* warm[1];
  backtrace(warm, 1);
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  g_crash.utc_offset = local.tm_gmtoff;
  g_crash.fd = log_fd;
  g_crash.level = log_level;

  struct sigaction action = {};
  action.sa_handler = kvn_sigsegv_handler;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action on entry, so a second fault inside the handler ends
  // the process.
  action.sa_flags = SA_RESETHAND;
  // armed is set only when the handler really replaced the previous one, and the saved handler is
  // kept for restore.
  if (sigaction(SIGSEGV, &action, &g_crash.previous) == 0) g_crash.armed = true;
}

void kvn_crash_handler_restore() {
  if (!g_crash.armed) return;
  sigaction(SIGSEGV, &g_crash.previous, nullptr);
  g_crash.armed = false;
}

bool kvn_crash_handler_armed() { return g_crash.armed; }

extern "C" void kvn_sigsegv_handler(int signal) {
  if (g_crash.level >= korvane::ext::kLogFatal) {
    WriteLine(korvane::ext::kLogFatal, "Korvane Probe received a SIGSEGV\n");
    // Backtrace lines are written only for positive levels. The level check above decides the
    // fatal line.
    if (g_crash.level > 0) WriteLine(korvane::ext::kLogError, "C backtrace :\n");
  }
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  if (g_crash.level > 0) {
    for (int i = 0; i < count; i++) {
      WriteLine(korvane::ext::kLogError, "[*] ");
      backtrace_symbols_fd(&frames[i], 1, g_crash.fd);  // writes the symbol and a newline
    }
  }
  // The signal stays blocked while this handler runs, so the raised signal waits until it returns.
  // It then goes to the restored previous handler or the default action.
  sigaction(signal, &g_crash.previous, nullptr);
  g_crash.armed = false;
  raise(signal);
}
