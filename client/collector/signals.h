// Copyright korvane authors.
//
// Signal subscriptions, the programs' one way to watch signals: a subscriber
// gets the signals it asked for on a channel with one slot (a signal that
// finds the slot full is dropped for that subscriber, as a busy terminal
// would). While any subscription holds a signal, that signal no longer ends
// the process. The handler only writes the signal number to a pipe; one
// watcher thread hands it to the subscribers. That thread starts with the
// first subscription and is joined when the last one is cancelled, so nothing
// of it outlives the subscriptions. Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/status.h"

namespace korvane::collector {

class SignalSubscription {
 public:
  ~SignalSubscription();  // cancels and closes the channel
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  Channel<int>& C() { return *ch_; }
  // Stops delivery and closes the channel; later calls do nothing.
  void Cancel();

 private:
  friend Result<std::unique_ptr<SignalSubscription>> Subscribe(const std::vector<int>& signals);
  SignalSubscription() = default;
  std::shared_ptr<Channel<int>> ch_;
  std::vector<int> signals_;
  uint64_t id_ = 0;
  bool cancelled_ = false;
};

// Fails, holding nothing, for a signal that cannot be caught (SIGKILL,
// SIGSTOP) or is not a signal, and when the handler or the watcher cannot be
// set up.
Result<std::unique_ptr<SignalSubscription>> Subscribe(const std::vector<int>& signals);

// The signals a child's runner relays: every catchable one that a terminal or
// a supervisor sends.
const std::vector<int>& RelayedSignals();

}  // namespace korvane::collector
