#include "net/answer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;

bool waitsPastHalfASecond(std::future<size_t>& taken) { return taken.wait_for(500ms) == std::future_status::timeout; }

TEST(AnswerBudget, AWaiterIsServedWhenEnoughComesBack) {
  AnswerBudget budget(100);
  ASSERT_EQ(budget.acquire(60, [] { return false; }), 60u);
  auto taken = std::async(std::launch::async, [&] { return budget.acquire(50, [] { return false; }); });
  EXPECT_TRUE(waitsPastHalfASecond(taken));
  budget.release(10);  // 50 in use: just enough
  EXPECT_EQ(taken.get(), 50u);
  EXPECT_EQ(budget.inUse(), 100u);
}

TEST(AnswerBudget, MoreThanTheWholeTakesTheWholeOnceItIsFree) {
  AnswerBudget budget(100);
  AnswerHold first(&budget, budget.acquire(1, [] { return false; }));
  auto taken = std::async(std::launch::async, [&] { return budget.acquire(1000, [] { return false; }); });
  EXPECT_TRUE(waitsPastHalfASecond(taken));
  first.keepOnly(0);
  EXPECT_EQ(taken.get(), 100u);
}

TEST(AnswerBudget, AWaiterGivesUpEmptyHanded) {
  struct Case {
    const char* name;
    bool closeIt;  // else its stop turns true and it is woken
  };
  for (const Case c : {Case{"closed", true}, Case{"stopped", false}}) {
    AnswerBudget budget(10);
    ASSERT_EQ(budget.acquire(10, [] { return false; }), 10u);
    std::atomic<bool> stop = false;
    auto taken = std::async(std::launch::async, [&] { return budget.acquire(1, [&] { return stop.load(); }); });
    EXPECT_TRUE(waitsPastHalfASecond(taken)) << c.name;
    if (c.closeIt) {
      budget.close();
    } else {
      stop = true;
      budget.wake();
    }
    EXPECT_EQ(taken.get(), 0u) << c.name;
    EXPECT_EQ(budget.inUse(), 10u) << c.name << ": a waiter that gave up took something";
  }
}

TEST(AnswerBudget, AHoldGivesBackWhatItNoLongerNeedsAndTheRestWhenItGoes) {
  AnswerBudget budget(100);
  {
    AnswerHold hold(&budget, budget.acquire(80, [] { return false; }));
    hold.keepOnly(30);
    EXPECT_EQ(budget.inUse(), 30u);
    AnswerHold moved = std::move(hold);
    EXPECT_EQ(budget.inUse(), 30u);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace tavlin::net
