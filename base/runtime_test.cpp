// Copyright korvane authors.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"

namespace korvane {
namespace {

TEST(Channel, CloseWakesEveryWaiter) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<int> woken{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      EXPECT_FALSE(ch.Send(2));  // full, then closed
      woken++;
    });
  }
  Channel<int> empty(1);
  std::vector<std::thread> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.emplace_back([&] {
      EXPECT_FALSE(empty.Receive().has_value());
      woken++;
    });
  }
  ch.Close();
  empty.Close();
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(woken.load(), 8);
  // Queued values are still drained after close.
  EXPECT_EQ(ch.Receive().value_or(-1), 1);
  EXPECT_FALSE(ch.Receive().has_value());
}

// A stop request ends every kind of wait the way Close does, without closing:
// the channel still works for others afterwards.
TEST(Channel, StopTokenEndsSendReceiveAndWaitGroupWaits) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Channel<int> empty(1);
  Channel<int> rendezvous(0);
  WaitGroup wg;
  wg.Add(1);
  std::stop_source stop;
  std::atomic<int> gaveUp{0};
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] { gaveUp += full.Send(2, stop.get_token()) ? 0 : 1; });
  waiters.emplace_back([&] { gaveUp += empty.Receive(stop.get_token()).has_value() ? 0 : 1; });
  waiters.emplace_back([&] { gaveUp += rendezvous.Send(3, stop.get_token()) ? 0 : 1; });
  waiters.emplace_back([&] { gaveUp += wg.Wait(stop.get_token()) ? 0 : 1; });
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  waiters.emplace_back([&] { gaveUp += wg.WaitUntil(later, stop.get_token()) ? 0 : 1; });
  stop.request_stop();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(gaveUp.load(), 5);
  EXPECT_FALSE(rendezvous.TryReceive().has_value()) << "a withdrawn value never reaches a receiver";
  EXPECT_EQ(full.Receive().value_or(-1), 1);
  EXPECT_TRUE(empty.Send(4, stop.get_token()) == false)
      << "an already stopped token gives up at once";
  EXPECT_TRUE(empty.Send(4));
  wg.Done();
  EXPECT_TRUE(wg.Wait(stop.get_token()));
  EXPECT_TRUE(wg.WaitUntil(later, stop.get_token()));
}

TEST(Channel, TrySendOnFullFailsWithoutBlocking) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  Channel<int> unbuffered(0);
  EXPECT_FALSE(unbuffered.TrySend(1));  // nobody waits
}

// Waits, with a generous bound, for something another thread does.
bool eventually(const std::function<bool()>& cond) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  EXPECT_EQ(ch.Receive().value_or(0), 7);
  t.join();
  EXPECT_TRUE(sent);

  // Nobody takes the value: the sender is still inside Send when the channel
  // closes, so it learns that the value was lost, and no receiver gets it.
  Channel<int> lonely(0);
  std::promise<bool> result;
  std::thread s([&] { result.set_value(lonely.Send(8)); });
  ASSERT_TRUE(eventually([&] { return lonely.size() == 1; }));
  lonely.Close();
  s.join();
  EXPECT_FALSE(result.get_future().get());
  EXPECT_FALSE(lonely.Receive().has_value());
}

TEST(Channel, ReceiveForRunsOnTheGivenClock) {
  FakeClock clock;
  Channel<int> ch(0);
  // A value that arrives while the receiver waits: no time needs to pass.
  std::promise<std::optional<int>> got;
  std::thread r([&] { got.set_value(ch.ReceiveFor(std::chrono::hours(1), &clock)); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ASSERT_TRUE(ch.TrySend(5));  // accepted only by a waiting receiver
  r.join();
  EXPECT_EQ(got.get_future().get(), std::optional<int>(5));

  // No value: the wait ends once an hour of the clock's time has passed, and
  // not before.
  std::promise<std::optional<int>> none;
  auto done = none.get_future();
  std::thread w([&] { none.set_value(ch.ReceiveFor(std::chrono::hours(1), &clock)); });
  for (int step = 0; step < 6; ++step) {
    ASSERT_TRUE(clock.WaitForWaiters(1)) << step;  // still waiting after step * 10 minutes
    clock.Advance(std::chrono::minutes(10));
  }
  w.join();
  EXPECT_EQ(done.get(), std::nullopt);
}

// The clock counts the threads that wait for a time still ahead, so a test
// can move time exactly while the code under test waits.
TEST(FakeClock, CountsWaitersUntilTheirTimeComes) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread sleeper([&] { clock.Sleep(std::chrono::seconds(2)); });
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    clock.WaitFor(lock, cv, std::chrono::seconds(5), [&] { return stop; });
  });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(std::chrono::seconds(2));  // the sleeper's time has come: it counts no more
  ASSERT_TRUE(clock.WaitForWaiters([](size_t n) { return n == 1; }));
  sleeper.join();
  EXPECT_FALSE(clock.WaitForWaiters(2, std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(clock.WaitForWaiters([](size_t n) { return n == 0; }, std::chrono::milliseconds(0)));

  // Wake makes a predicate over outside news be checked again.
  std::atomic<bool> news{false};
  std::thread teller([&] {
    news = true;
    clock.Wake();
  });
  EXPECT_TRUE(clock.WaitForWaiters([&](size_t) { return news.load(); }));
  teller.join();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(8);
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 1; i <= 1000; ++i) ch.Send(i + p * 1000);
    });
  }
  WaitGroup consumers;
  consumers.Add(3);
  for (int c = 0; c < 3; ++c) {
    ts.emplace_back([&] {
      while (auto v = ch.Receive()) sum += *v;
      consumers.Done();
    });
  }
  for (int p = 0; p < 4; ++p) ts[static_cast<size_t>(p)].join();
  ch.Close();
  consumers.Wait();
  for (size_t i = 4; i < ts.size(); ++i) ts[i].join();
  EXPECT_EQ(sum.load(), 4000L * 4001 / 2);
}

TEST(TimerService, TenThousandTimersFireInOrderOnTheFakeClock) {
  FakeClock clock;
  TimerService timers(&clock);
  std::vector<int> fired;
  for (int i = 0; i < 10000; ++i) {
    // Reverse deadlines, with ties: order is by deadline, then creation.
    timers.AfterFunc(std::chrono::milliseconds(10000 - (i / 2) * 2),
                     [&fired, i] { fired.push_back(i); });
  }
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired.empty());
  clock.Advance(std::chrono::seconds(10));
  ASSERT_EQ(fired.size(), 10000u);
  for (size_t k = 1; k < fired.size(); ++k) {
    int a = fired[k - 1], b = fired[k];
    bool sameDeadline = a / 2 == b / 2;
    EXPECT_TRUE(sameDeadline ? a < b : a / 2 > b / 2) << k;
  }
}

TEST(TimerService, StopResetAndCallbacksThatScheduleAgain) {
  FakeClock clock;
  TimerService timers(&clock);
  int a = 0, b = 0, chain = 0;
  auto ida = timers.AfterFunc(std::chrono::seconds(1), [&] { a++; });
  auto idb = timers.AfterFunc(std::chrono::seconds(1), [&] { b++; });
  EXPECT_TRUE(timers.Stop(ida));
  EXPECT_TRUE(timers.Reset(idb, std::chrono::seconds(5)));
  std::function<void()> again = [&] {
    if (++chain < 3) timers.AfterFunc(std::chrono::seconds(1), again);
  };
  timers.AfterFunc(std::chrono::seconds(1), again);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(chain, 1);
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(b, 1);
  EXPECT_EQ(chain, 2);  // a callback's new timer counts from the clock's present, not its deadline
  EXPECT_FALSE(timers.Stop(idb));
}

TEST(TimerService, RealClockFires) {
  TimerService timers;
  Channel<int> done(1);
  timers.AfterFunc(std::chrono::milliseconds(5), [&] { done.Send(1); });
  EXPECT_EQ(done.ReceiveFor(std::chrono::seconds(5)).value_or(0), 1);
}

}  // namespace
}  // namespace korvane
