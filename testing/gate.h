// Copyright korvane authors.
//
// A route of the stand-in service whose answers wait until the test lets
// them go: a service that is slow, or stalled, at one exchange.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tools/standin/standin.h"

namespace korvane::testing {

// Holds the stand-in's answers to a route until opened, counting the
// requests it holds. The stand-in's threads share its state, which outlives
// the test's handle; the handle opens it when it goes.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->changed.notify_all();
  }
  // The handler: it counts a request, then holds it until Open; reply is
  // its answer.
  standin::StandIn::Handler Holding(standin::Reply reply) const {
    return [state = state_, reply](const standin::Recorded&) {
      std::unique_lock lock(state->mu);
      ++state->held;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
      return reply;
    };
  }
  // Whether n requests came, waiting for them a minute at most.
  bool Reached(int n) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return state_->held >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int held = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace korvane::testing
