// Copyright korvane authors.
#include "client/collector/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>

namespace korvane::collector {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

struct Hub {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::pair<std::vector<int>, std::shared_ptr<Channel<int>>>> subs;
  std::map<int, int> counts;                // signal -> subscriptions holding it
  std::map<int, struct sigaction> previous;  // restored when the last one goes

  Hub() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread([this] { dispatch(); }).detach();
  }

  void dispatch() {
    unsigned char b;
    for (;;) {
      const ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu);
      for (auto& [id, sub] : subs) {
        for (int s : sub.first) {
          if (s == b) (void)sub.second->TrySend(b);
        }
      }
    }
  }

  void hold(int sig) {
    if (counts[sig]++ > 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    previous[sig] = old;
  }

  void release(int sig) {
    if (--counts[sig] > 0) return;
    ::sigaction(sig, &previous[sig], nullptr);
    previous.erase(sig);
  }
};

Hub& hub() {
  static Hub* h = new Hub();  // the dispatcher outlives every static destructor
  return *h;
}

}  // namespace

std::unique_ptr<SignalSubscription> Subscribe(const std::vector<int>& signals) {
  Hub& h = hub();
  std::unique_ptr<SignalSubscription> sub(new SignalSubscription());
  sub->ch_ = std::make_shared<Channel<int>>(1);
  sub->signals_ = signals;
  std::lock_guard lock(h.mu);
  sub->id_ = h.next++;
  h.subs[sub->id_] = {signals, sub->ch_};
  for (int s : signals) h.hold(s);
  return sub;
}

void SignalSubscription::Cancel() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  if (cancelled_) return;
  cancelled_ = true;
  h.subs.erase(id_);
  for (int s : signals_) h.release(s);
  ch_->Close();
}

SignalSubscription::~SignalSubscription() { Cancel(); }

const std::vector<int>& RelayedSignals() {
  static const std::vector<int> kSignals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                            SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM};
  return kSignals;
}

}  // namespace korvane::collector
