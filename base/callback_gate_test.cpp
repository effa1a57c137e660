// Copyright korvane authors.
#include "base/callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace korvane {
namespace {

// The owner of a callback that is running goes only once it ended: Close
// returns after the callback, never while it runs.
TEST(CallbackGateTest, CloseWaitsForACallbackUnderWay) {
  CallbackGate gate;
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  std::thread running(gate.Wrap([&] {
    entered.count_down();
    release.wait();
    finished = true;
  }));
  entered.wait();
  std::atomic<bool> sawFinished{false};
  std::thread closing([&] {
    gate.Close();
    sawFinished = finished.load();
  });
  // Closed once a callback wrapped now no longer runs: Close is under way.
  for (;;) {
    bool ran = false;
    gate.Wrap([&] { ran = true; })();
    if (!ran) break;
    std::this_thread::yield();
  }
  release.count_down();
  closing.join();
  running.join();
  EXPECT_TRUE(sawFinished) << "Close returned while the callback ran";
}

TEST(CallbackGateTest, ACallbackRunsUntilTheGateClosesAndMayOutliveIt) {
  int runs = 0;
  std::function<void()> kept;
  {
    CallbackGate gate;
    kept = gate.Wrap([&] { ++runs; });
    kept();
    kept();
  }
  kept();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace korvane
