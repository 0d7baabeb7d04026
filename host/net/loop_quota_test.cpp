/*
 * Drives a quota of 10 through coroutines on a loop that runs only inside settle(), so each test
 * decides when waiters advance. wait() merely queues an acquire; its outcome reaches log_ as the
 * name with "+" or "-" during a later settle().
 */
#include "net/loop_quota.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlin::net {
namespace {

namespace asio = boost::asio;

// Waiters started in order on one loop; `log` records who got what, in the order they got it.
class Quota : public ::testing::Test {
 protected:
  void wait(const std::string& name, size_t amount, std::function<void()>* giveUp = nullptr) {
    asio::co_spawn(io_, [this, name, amount, giveUp]() -> asio::awaitable<void> {
      const bool got = co_await quota_.acquire(amount, giveUp);
      log_.push_back(name + (got ? "+" : "-"));
    }, asio::detached);
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and without a restart the next poll
    // would return without running anything.
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  LoopQuota quota_{io_, 10};
  std::vector<std::string> log_;
};

TEST_F(Quota, WaitersAreServedInArrivalOrderAndNoneIsOvertaken) {
  wait("a", 6);
  wait("b", 8);  // must wait for a
  wait("c", 1);  // would fit now, but b came first
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a+"}));
  EXPECT_EQ(quota_.inUse(), 6u);
  // With 0 in use b's 8 fits, and then c's 1 makes 9, so one release serves both.
  quota_.release(6);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a+", "b+", "c+"}));
  EXPECT_EQ(quota_.inUse(), 9u);
}

TEST_F(Quota, MoreThanTheWholeIsTheWhole) {
  wait("big", 1000);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"big+"}));
  EXPECT_EQ(quota_.inUse(), 10u);
}

TEST_F(Quota, GivingUpTakesNothingAndLetsTheNextIn) {
  wait("a", 10);
  std::function<void()> giveUp;
  wait("b", 5, &giveUp);
  wait("c", 5);
  settle();
  // Set only because b is suspended by now; before settle() its acquire had not started.
  ASSERT_TRUE(giveUp);
  giveUp();
  settle();
  EXPECT_FALSE(giveUp) << "cleared once the wait ended";
  quota_.release(10);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a+", "b-", "c+"}));
  EXPECT_EQ(quota_.inUse(), 5u);
}

TEST_F(Quota, CloseWakesEveryWaiterEmptyHandedAndRefusesLaterOnes) {
  wait("a", 10);
  wait("b", 1);
  settle();
  quota_.close();
  wait("c", 1);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a+", "b-", "c-"}));
}

TEST_F(Quota, AHoldGivesBackWhatItHoldsUnlessHandedOver) {
  wait("a", 4);
  settle();
  {
    // The hold adopts the 4 that a's acquire took and does not take more, so the count stays at 4
    // until the scope ends.
    QuotaHold hold(quota_, 4);
    EXPECT_EQ(quota_.inUse(), 4u);
  }
  EXPECT_EQ(quota_.inUse(), 0u);
  wait("b", 3);
  settle();
  QuotaHold handed(quota_, 3);
  EXPECT_EQ(handed.handOver(), 3u);
  // The hold is now empty and its destructor gives nothing back; the 3 stay in use until someone
  // calls release.
  EXPECT_EQ(quota_.inUse(), 3u);
}

}  // namespace
}  // namespace tavlin::net
