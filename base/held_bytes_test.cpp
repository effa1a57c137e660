// Copyright korvane authors.
#include "base/held_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// One charge through its life: each step's outcome and what the budget holds
// after it.
TEST(HeldBytes, ChargesGrowShrinkAndAreRefusedPastTheLimit) {
  HeldBytes budget(100);
  HeldBytes::Charge a(&budget), b(&budget);
  struct Step {
    HeldBytes::Charge* charge;
    size_t to;
    bool taken;
    size_t held;
  };
  const Step steps[] = {
      {&a, 60, true, 60},   {&b, 40, true, 100},  // up to the limit exactly
      {&b, 41, false, 100},                       // one byte past it: nothing changes
      {&a, 30, true, 70},   {&b, 70, true, 100},  // what a shrink gave back is taken
      {&a, 0, true, 70},    {&b, 0, true, 0},
  };
  for (const Step& s : steps) {
    const size_t was = s.charge->size();
    EXPECT_EQ(s.charge->Resize(s.to), s.taken) << s.to;
    EXPECT_EQ(s.charge->size(), s.taken ? s.to : was) << s.to;
    EXPECT_EQ(budget.Held(), s.held) << s.to;
  }
  EXPECT_EQ(budget.HighWater(), 100u);
  // More than the whole limit at once is refused, whatever is free.
  EXPECT_FALSE(a.Resize(size_t{1} << 40));
  EXPECT_EQ(budget.Held(), 0u);
}

// A charge counts once wherever it is moved, and gives its bytes back when it
// goes, or when another charge is moved over it.
TEST(HeldBytes, MovedChargesCountOnceAndGiveBackWhenTheyGo) {
  HeldBytes budget(100);
  {
    HeldBytes::Charge a(&budget);
    ASSERT_TRUE(a.Resize(30));
    HeldBytes::Charge moved(std::move(a));
    EXPECT_EQ(budget.Held(), 30u);
    EXPECT_EQ(moved.size(), 30u);
    EXPECT_TRUE(a.Resize(0));  // the moved-from charge holds nothing of it
    EXPECT_EQ(budget.Held(), 30u);

    HeldBytes::Charge other(&budget);
    ASSERT_TRUE(other.Resize(50));
    other = std::move(moved);  // other's 50 go back, moved's 30 stay
    EXPECT_EQ(budget.Held(), 30u);
    EXPECT_EQ(other.size(), 30u);

    std::vector<HeldBytes::Charge> kept;
    kept.push_back(std::move(other));
    kept.emplace_back(&budget);
    ASSERT_TRUE(kept.back().Resize(70));
    kept.reserve(64);  // the vector moves them: still counted once
    EXPECT_EQ(budget.Held(), 100u);
  }
  EXPECT_EQ(budget.Held(), 0u);

  // Without a budget nothing is counted or refused.
  HeldBytes::Charge free;
  EXPECT_TRUE(free.Resize(size_t{1} << 40));
  EXPECT_EQ(free.size(), size_t{1} << 40);
}

// Takers on many threads never pass the limit together, and what they give
// back leaves the budget empty.
TEST(HeldBytes, ConcurrentTakersNeverPassTheLimit) {
  constexpr size_t kLimit = 1000;
  constexpr int kTakers = 8;
  HeldBytes budget(kLimit);
  std::atomic<int> refused{0};
  std::atomic<bool> over{false};
  std::latch tried(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      // Eight shares of 200 at once: five fit, whatever the order.
      HeldBytes::Charge share(&budget);
      if (!share.Resize(200)) ++refused;
      tried.arrive_and_wait();
      (void)share.Resize(0);
      HeldBytes::Charge c(&budget);
      for (int i = 0; i < 20000; ++i) {
        (void)c.Resize(static_cast<size_t>((i * 37 + t * 101) % 400));
        if (budget.Held() > kLimit) over = true;
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(refused.load(), 3);
  EXPECT_FALSE(over.load());
  EXPECT_LE(budget.HighWater(), kLimit);
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace korvane
