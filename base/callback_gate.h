// Copyright korvane authors.
//
// CallbackGate: for callbacks that may run after their owner is gone, such as
// those of a TimerService the owner does not own (its Stop does not wait for a
// callback under way). A wrapped callback runs only while the gate is open;
// Close shuts it and waits for the callbacks under way, so that the owner may
// go once it returns. Thread-safe. The wrapped callbacks share the gate's
// state, and may outlive the gate.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace korvane {

class CallbackGate {
 public:
  CallbackGate() = default;
  ~CallbackGate() { Close(); }
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  // fn, run only while the gate is open.
  std::function<void()> Wrap(std::function<void()> fn) const {
    return [s = s_, fn = std::move(fn)] {
      {
        MutexLock lock(s->mu);
        if (s->closed) return;
        ++s->running;
      }
      struct leave {
        state& s;
        ~leave() {
          {
            MutexLock lock(s.mu);
            --s.running;
          }
          s.left.NotifyAll();
        }
      } left{*s};
      fn();
    };
  }

  // No wrapped callback starts from here; returns once none runs. A wrapped
  // callback never closes its own gate.
  void Close() {
    MutexLock lock(s_->mu);
    s_->closed = true;
    s_->left.Wait(s_->mu, [this]() KVN_REQUIRES(s_->mu) { return s_->running == 0; });
  }

 private:
  struct state {
    Mutex mu;
    CondVar left;
    bool closed KVN_GUARDED_BY(mu) = false;
    int running KVN_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace korvane
