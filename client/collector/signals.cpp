// Copyright korvane authors.
#include "client/collector/signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/thread.h"

namespace korvane::collector {
namespace {

int g_pipe[2] = {-1, -1};
// No signal has the number 0: it tells the watcher to end.
constexpr unsigned char kEndWatcher = 0;

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);  // the write end never blocks: a full pipe drops the signal
  errno = saved;
}

struct Hub {
  // Held while the watcher starts or ends; the watcher never takes it.
  Mutex life KVN_ACQUIRED_BEFORE(mu);
  std::thread watcher KVN_GUARDED_BY(life);

  Mutex mu;
  uint64_t next KVN_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::pair<std::vector<int>, std::shared_ptr<Channel<int>>>> subs
      KVN_GUARDED_BY(mu);
  std::map<int, int> counts KVN_GUARDED_BY(mu);  // signal -> subscriptions holding it
  // Restored when the last one goes.
  std::map<int, struct sigaction> previous KVN_GUARDED_BY(mu);

  ~Hub() {
    MutexLock lock(life);
    endWatcher();
  }

  Status startWatcher() KVN_REQUIRES(life) {
    if (watcher.joinable()) return Status::OK();
    if (g_pipe[0] < 0) {
      if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
        return Error(fmt::format("cannot watch signals: pipe: {}", std::strerror(errno)));
      }
      (void)::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    watcher = StartThread([this] { dispatch(); });
    return Status::OK();
  }

  // The watcher takes mu.
  void endWatcher() KVN_REQUIRES(life) KVN_EXCLUDES(mu) {
    if (!watcher.joinable()) return;
    const unsigned char b = kEndWatcher;
    // The watcher drains the pipe, so room comes.
    while (::write(g_pipe[1], &b, 1) < 0 && (errno == EAGAIN || errno == EINTR))
      std::this_thread::yield();
    watcher.join();
  }

  void dispatch() {
    unsigned char b;
    for (;;) {
      // A signal caught on this thread is handled at once only in a wait a
      // thread sanitizer knows to block, which a read is not: the handler
      // would wait for the next byte, which only it writes.
      pollfd ready{g_pipe[0], POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
      const ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kEndWatcher) return;
      MutexLock lock(mu);
      for (auto& [id, sub] : subs) {
        for (int s : sub.first) {
          if (s == b) (void)sub.second->TrySend(b);
        }
      }
    }
  }

  Status hold(int sig) KVN_REQUIRES(mu) {
    if (counts[sig] > 0) {
      ++counts[sig];
      return Status::OK();
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) != 0) {
      counts.erase(sig);
      return Error(fmt::format("cannot watch signal {}: {}", sig, std::strerror(errno)));
    }
    counts[sig] = 1;
    previous[sig] = old;
    return Status::OK();
  }

  void release(int sig) KVN_REQUIRES(mu) {
    if (--counts[sig] > 0) return;
    ::sigaction(sig, &previous[sig], nullptr);
    previous.erase(sig);
    counts.erase(sig);
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

}  // namespace

Result<std::unique_ptr<SignalSubscription>> Subscribe(const std::vector<int>& signals) {
  for (int s : signals) {
    if (s <= 0 || s >= NSIG || s == SIGKILL || s == SIGSTOP) {
      return Error(fmt::format("cannot watch signal {}: it cannot be caught", s));
    }
  }
  Hub& h = hub();
  MutexLock life(h.life);
  KVN_RETURN_IF_ERROR(h.startWatcher());
  auto ch = std::make_shared<Channel<int>>(1);
  Status failed;
  uint64_t id = 0;
  bool none;
  {
    MutexLock lock(h.mu);
    for (size_t i = 0; i < signals.size() && failed.ok(); ++i) {
      failed = h.hold(signals[i]);
      if (!failed.ok()) {
        for (size_t j = 0; j < i; ++j) h.release(signals[j]);
      }
    }
    if (failed.ok()) {
      id = h.next++;
      h.subs[id] = {signals, ch};
    }
    none = h.subs.empty();
  }
  if (!failed.ok()) {
    if (none) h.endWatcher();
    return failed;
  }
  std::unique_ptr<SignalSubscription> sub(new SignalSubscription());
  sub->ch_ = std::move(ch);
  sub->signals_ = signals;
  sub->id_ = id;
  return sub;
}

void SignalSubscription::Cancel() {
  Hub& h = hub();
  MutexLock life(h.life);
  bool none;
  {
    MutexLock lock(h.mu);
    if (cancelled_) return;
    cancelled_ = true;
    h.subs.erase(id_);
    for (int s : signals_) h.release(s);
    ch_->Close();
    none = h.subs.empty();
  }
  if (none) h.endWatcher();
}

SignalSubscription::~SignalSubscription() { Cancel(); }

const std::vector<int>& RelayedSignals() {
  static const std::vector<int> kSignals = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM,
                                            SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM};
  return kSignals;
}

}  // namespace korvane::collector
