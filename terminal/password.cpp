// Copyright korvane authors.

#include "terminal/password.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <thread>

#include "base/mutex.h"

namespace korvane::terminal {
namespace {

// The signals that end a program at a prompt: typed (Ctrl-C, Ctrl-\), or sent
// by a supervisor or a closing terminal.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Ctrl-Z stops the program at the prompt, and a continued program must hide
// the typing again: a shell gives the terminal its own settings (echo on)
// while the job is stopped, and `fg` leaves them so.
constexpr int kJobSignals[] = {SIGTSTP, SIGCONT};

// What a signal handler needs to give the terminal back; set while a read is
// open (one at a time, under g_readMu; the handler reads them without it).
Mutex g_readMu;
int g_fd = -1;
struct termios g_saved, g_quiet;
struct sigaction g_previous[NSIG];
struct sigaction g_stopAction;
volatile sig_atomic_t g_caught = 0;
// The write end of the pipe that wakes the reading thread: a signal may come
// before it blocks in a read, which no EINTR would then end.
volatile sig_atomic_t g_wake = -1;

// Whether a job-control handler may still change the terminal: the reading
// thread closes the prompt only when no handler (on another thread) is in the
// middle of a change, so none can hide the typing after the settings went back.
enum : int { kOpen, kChanging, kClosed };
std::atomic<int> g_prompt{kClosed};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs change when the prompt is open and this process owns the terminal
// (a job continued in the background must not change it under another job).
template <typename F>
void whileOpen(F change) {
  int open = kOpen;
  if (!g_prompt.compare_exchange_strong(open, kChanging)) return;
  if (::tcgetpgrp(g_fd) == ::getpgrp()) change();
  g_prompt.store(kOpen);
}

// Puts the terminal back, then lets the signal do what it would have done
// without the prompt: it is delivered again, with its earlier handling, as
// soon as this handler returns.
void onEndingSignal(int sig) {
  const int savedErrno = errno;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  g_caught = sig;
  if (g_wake >= 0) (void)!::write(g_wake, "", 1);
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
  errno = savedErrno;
}

// Ctrl-Z: the terminal is as it was before the prompt while the program is
// stopped; the stop itself is the signal's default, delivered as soon as this
// handler returns (the signal is blocked while it runs).
void onStop(int sig) {
  const int savedErrno = errno;
  whileOpen([] { ::tcsetattr(g_fd, TCSANOW, &g_saved); });
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
  errno = savedErrno;
}

// The program goes on: echo off again, and the next Ctrl-Z is caught again.
void onContinue(int) {
  const int savedErrno = errno;
  whileOpen([] {
    ::tcsetattr(g_fd, TCSANOW, &g_quiet);
    ::sigaction(SIGTSTP, &g_stopAction, nullptr);
  });
  errno = savedErrno;
}

// Installs the handlers for the signals the program leaves as they are (the
// ending ones unless ignored, the job-control ones unless the program handles
// them itself), and unblocks them for this thread: a program whose threads
// leave such signals to a watcher still ends from the prompt with its
// terminal intact.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    sigemptyset(&mask_);
    for (int sig : kEndingSignals) {
      sigaddset(&sa.sa_mask, sig);
      sigaddset(&mask_, sig);
    }
    sa.sa_flags = 0;  // no restart: the read returns after a handled signal
    for (int sig : kEndingSignals) {
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;
      install(sig, old, sa);
    }
    struct sigaction job = sa;
    for (int sig : kJobSignals) sigaddset(&job.sa_mask, sig);
    job.sa_flags = SA_RESTART;  // the read goes on where it was
    for (int sig : kJobSignals) {
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      if (old.sa_handler != SIG_DFL) continue;
      job.sa_handler = sig == SIGTSTP ? onStop : onContinue;
      if (sig == SIGTSTP) g_stopAction = job;
      install(sig, old, job);
      sigaddset(&mask_, sig);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &mask_, &oldMask_);
  }
  ~SignalGuard() {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    for (int i = 0; i < count_; ++i) {
      // A handler that already ran put the earlier handling back itself.
      if (g_caught != installed_[i])
        ::sigaction(installed_[i], &g_previous[installed_[i]], nullptr);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  void install(int sig, const struct sigaction& old, const struct sigaction& sa) {
    g_previous[sig] = old;
    ::sigaction(sig, &sa, nullptr);
    installed_[count_++] = sig;
  }

  sigset_t mask_, oldMask_;
  int installed_[std::size(kEndingSignals) + std::size(kJobSignals)] = {};
  int count_ = 0;
};

// The wake pipe of one read, open for as long as the handlers may write to it.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0) g_wake = fds_[1];
  }
  ~WakePipe() {
    g_wake = -1;
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// Marks the prompt closed for the job-control handlers, after any change one
// of them is making on another thread (a few system calls, never a wait).
void closePrompt() {
  for (int open = kOpen; !g_prompt.compare_exchange_weak(open, kClosed); open = kOpen) {
    if (open == kClosed) return;
    std::this_thread::yield();
  }
}

}  // namespace

Result<std::string> ReadPassword(int fd) {
  MutexLock lock(g_readMu);
  struct termios old;
  if (::tcgetattr(fd, &old) != 0) return Status(StatusCode::kIO, std::strerror(errno));
  g_fd = fd;
  g_saved = old;
  g_caught = 0;
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  g_quiet = quiet;
  WakePipe wake;  // outlives the handlers
  if (!wake.ok()) return Status(StatusCode::kIO, std::strerror(errno));
  SignalGuard guard;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Status(StatusCode::kIO, std::strerror(errno));
  g_prompt.store(kOpen);
  std::string line;
  Status st;
  for (;;) {
    struct pollfd ready[2] = {{fd, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
      st = Status(StatusCode::kIO, std::strerror(errno));
      break;
    }
    // A signal the program handles itself (and survives) ends the prompt,
    // whether it came during the wait or just before it.
    if (g_caught != 0) {
      st = Status(StatusCode::kCanceled, "interrupted");
      break;
    }
    if (ready[0].revents == 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;  // the wait above tells what the signal meant
    if (n < 0) {
      st = Status(StatusCode::kIO, std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (line.empty()) st = Status(StatusCode::kEndOfStream, "EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  closePrompt();
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (!st.ok()) return st;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvane::terminal
