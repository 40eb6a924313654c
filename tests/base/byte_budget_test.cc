#include "base/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace peekfs {
namespace {

TEST(ByteBudget, CountsSharesAndTakesThemBackWhenTheyEnd) {
  ByteBudget budget(100);
  {
    ByteBudget::Share a = budget.take(30);
    EXPECT_EQ(budget.used(), 30u);
    a.growTo(80);
    a.growTo(50);  // never shrinks
    EXPECT_EQ(a.bytes(), 80u);
    ByteBudget::Share moved = std::move(a);
    EXPECT_EQ(budget.used(), 80u);
  }
  EXPECT_EQ(budget.used(), 0u);
  ByteBudget::Share whole = budget.take(500);  // clamped to the whole budget
  EXPECT_EQ(whole.bytes(), 100u);
  whole.release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ByteBudget, TryGrowTakesOnlyWhatIsFree) {
  ByteBudget budget(100);
  ByteBudget::Share a = budget.take(60);
  ByteBudget::Share b = budget.take(10);
  EXPECT_FALSE(b.tryGrowTo(50));  // 60 + 50 would pass 100: nothing changes
  EXPECT_EQ(b.bytes(), 10u);
  EXPECT_EQ(budget.used(), 70u);
  EXPECT_TRUE(b.tryGrowTo(40));
  EXPECT_EQ(budget.used(), 100u);
  a.release();
  EXPECT_TRUE(b.tryGrowTo(500));  // clamped to the whole budget
  EXPECT_EQ(b.bytes(), 100u);
}

TEST(ByteBudget, SharesGrowingAtOnceNeverHoldEachOtherUp) {
  // Each task holds a share and then needs nearly the whole budget. If a
  // waiting task kept its share, two of them would wait for each other forever.
  ByteBudget budget(100);
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> overdrawn{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ByteBudget::Share share = budget.take(40);
        share.growTo(90);
        if (budget.used() > budget.capacity() || share.bytes() != 90) overdrawn = true;
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_FALSE(overdrawn.load());
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace peekfs
