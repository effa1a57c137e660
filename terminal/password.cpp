// Copyright korvane authors.

#include "terminal/password.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/mutex.h"

namespace korvane::terminal {
namespace {

// The signals that end a program at a prompt: typed (Ctrl-C, Ctrl-\), or sent
// by a supervisor or a closing terminal.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// What a signal handler needs to give the terminal back; set while a read is
// open (one at a time, under g_readMu; the handler reads them without it).
Mutex g_readMu;
int g_fd = -1;
struct termios g_saved;
struct sigaction g_previous[NSIG];
volatile sig_atomic_t g_caught = 0;

// Puts the terminal back, then lets the signal do what it would have done
// without the prompt: it is delivered again, with its earlier handling, as
// soon as this handler returns.
void onEndingSignal(int sig) {
  const int savedErrno = errno;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  g_caught = sig;
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
  errno = savedErrno;
}

// Installs the handler for the signals the program does not ignore, and
// unblocks them for this thread: a program whose threads leave such signals
// to a watcher still ends from the prompt with its terminal intact.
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
      g_previous[sig] = old;
      ::sigaction(sig, &sa, nullptr);
      installed_[count_++] = sig;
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
  sigset_t mask_, oldMask_;
  int installed_[sizeof kEndingSignals / sizeof kEndingSignals[0]] = {};
  int count_ = 0;
};

}  // namespace

Result<std::string> ReadPassword(int fd) {
  MutexLock lock(g_readMu);
  struct termios old;
  if (::tcgetattr(fd, &old) != 0) return Status(StatusCode::kIO, std::strerror(errno));
  g_fd = fd;
  g_saved = old;
  g_caught = 0;
  SignalGuard guard;
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return Status(StatusCode::kIO, std::strerror(errno));
  std::string line;
  Status st;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      // A signal the program handles itself (and survives) ends the prompt.
      if (g_caught != 0) {
        st = Status(StatusCode::kCanceled, "interrupted");
        break;
      }
      continue;
    }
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
  ::tcsetattr(fd, TCSAFLUSH, &old);
  if (!st.ok()) return st;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvane::terminal
