/*
 * Drives the throttle with a hand-moved clock, so that waits can be compared to the exact second
 * and nothing sleeps. The tests fill an address's ring through settle, advance the clock, and read
 * the verdict back through retryAfter or settle. They cover the sliding window, several addresses
 * at once, how addresses are grouped, and which one a full table forgets.
 */
#include "origin/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlin::origin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Throttle : public testing::Test {
 protected:
  void failTimes(std::string_view peer, size_t times) {
    for (size_t i = 0; i < times; ++i) throttle_.settle(peer, true);
  }
  // Declared before throttle_, which keeps a reference to it and so must be built after it and
  // destroyed before it.
  ManualClock clock_;
  LoginThrottle throttle_{clock_};
};

TEST_F(Throttle, TheTenthFailureTurnsTheAddressAwayUntilTheOldestLeavesTheWindow) {
  failTimes("203.0.113.5", 9);
  EXPECT_FALSE(throttle_.retryAfter("203.0.113.5"));
  clock_.advance(milliseconds(400));
  failTimes("203.0.113.5", 1);
  EXPECT_EQ(throttle_.retryAfter("203.0.113.5"), seconds(600)) << "599.6 s, rounded up";
  clock_.advance(seconds(599));
  EXPECT_EQ(throttle_.retryAfter("203.0.113.5"), seconds(1)) << "0.6 s left, never 0";
  clock_.advance(milliseconds(599));
  EXPECT_EQ(throttle_.retryAfter("203.0.113.5"), seconds(1)) << "1 ms left";
  clock_.advance(milliseconds(1));
  EXPECT_FALSE(throttle_.retryAfter("203.0.113.5")) << "the oldest failure has left the window";
  // The ring is still full here: eight failures at 0 s, one at 0.4 s and this one at 600 s. The
  // oldest left the window at exactly 600 s, so the address stays free.
  failTimes("203.0.113.5", 1);
  EXPECT_FALSE(throttle_.retryAfter("203.0.113.5")) << "two failures in the window: at 0.4 s and now";
}

// The window slides: one failure every 67 s never has ten in ten minutes; every 66 s it does.
TEST_F(Throttle, FailuresOlderThanTheWindowDoNotCount) {
  // With 67 s between failures, the tenth comes 9 * 67 = 603 s after the first, which has then
  // already left the window.
  for (int i = 0; i < 30; ++i) {
    failTimes("203.0.113.5", 1);
    EXPECT_FALSE(throttle_.retryAfter("203.0.113.5")) << i;
    clock_.advance(seconds(67));
  }
  for (int i = 0; i < 9; ++i) {
    failTimes("203.0.113.5", 1);
    clock_.advance(seconds(66));
  }
  // The ring holds these nine and the last failure of the first loop, which is 61 + 600 s old by
  // now.
  EXPECT_FALSE(throttle_.retryAfter("203.0.113.5"));
  failTimes("203.0.113.5", 1);
  // The oldest of the ten is now the first of the 66 s series, 594 s old, which leaves 6 s.
  EXPECT_EQ(throttle_.retryAfter("203.0.113.5"), seconds(600 - 9 * 66));
}

TEST_F(Throttle, SettlingSaysWhetherTheAddressWasAlreadyTurnedAway) {
  // The tenth call also returns nothing, since settle reports the state before its own failure is
  // counted.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(throttle_.settle("203.0.113.5", true)) << i;
  EXPECT_EQ(throttle_.settle("203.0.113.5", false), seconds(600));
  clock_.advance(seconds(300));
  // This failure overwrites one of the ten made at 0 s. Nine of those remain, so the wait still
  // ends at 600 s and is not extended.
  EXPECT_EQ(throttle_.settle("203.0.113.5", true), seconds(300));
  clock_.advance(seconds(300));
  EXPECT_FALSE(throttle_.retryAfter("203.0.113.5")) << "one failure in the window, however many came before";
}

// Each address is held to its own window, whichever turned away last: one whose window ends
// later stays turned away after another fills its ring again with a window that ends sooner.
TEST_F(Throttle, AnAddressStaysTurnedAwayWhileAnotherIsLetBack) {
  failTimes("203.0.113.5", 10);
  clock_.advance(seconds(100));
  failTimes("198.51.100.7", 10);
  clock_.advance(seconds(100));
  // The first address is let back at 600 s and the second at 700 s. Refilling the first ring
  // yields 600 s again, which must not pull the shared deadline back from 700 s, or the checks at
  // 650 s would miss the second address.
  failTimes("203.0.113.5", 1);
  EXPECT_EQ(throttle_.retryAfter("203.0.113.5"), seconds(400));
  clock_.advance(seconds(450));
  EXPECT_FALSE(throttle_.retryAfter("203.0.113.5"));
  EXPECT_EQ(throttle_.retryAfter("198.51.100.7"), seconds(50));
  EXPECT_EQ(throttle_.settle("198.51.100.7", false), seconds(50));
  EXPECT_FALSE(throttle_.retryAfter("192.0.2.1")) << "an address that never failed";
  clock_.advance(seconds(50));
  EXPECT_FALSE(throttle_.retryAfter("198.51.100.7"));
  EXPECT_FALSE(throttle_.settle("198.51.100.7", false));
}

TEST(ThrottleAddresses, OneCountPerIPv4AddressAndPerIPv6Slash64) {
  struct Case {
    const char* failing;
    const char* asking;
    bool shared;
  };
  for (const Case& c : {
           Case{"203.0.113.5", "203.0.113.5", true},
           Case{"203.0.113.5", "203.0.113.6", false},
           Case{"203.0.113.5", "::ffff:203.0.113.5", true},
           Case{"::ffff:203.0.113.5", "203.0.113.5", true},
           Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
           Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
           Case{"2001:db8:1:2::1", "2001:db8:0:2::1", false},
           Case{"2001:db8::cb00:7105", "203.0.113.5", false},
           Case{"", "203.0.113.5", false},
           Case{"not an address", "not an address", true},
       }) {
    // A fresh clock and throttle for each case, so failures from one row cannot count in the next.
    ManualClock clock;
    LoginThrottle throttle(clock);
    for (int i = 0; i < 10; ++i) throttle.settle(c.failing, true);
    EXPECT_EQ(throttle.retryAfter(c.asking).has_value(), c.shared) << c.failing << " / " << c.asking;
  }
}

// The table holds 4096 addresses; a new one pushes out the one whose latest failure is oldest.
TEST_F(Throttle, AFullTableDropsTheLeastRecentlyFailingAddress) {
  for (const bool failedAgain : {false, true}) {
    LoginThrottle throttle(clock_);
    for (int i = 0; i < 10; ++i) throttle.settle("203.0.113.5", true);
    for (size_t i = 1; i < LoginThrottle::kTrackedAddresses; ++i) {
      throttle.settle("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1", true);
    }
    ASSERT_EQ(throttle.trackedAddresses(), 4096u);
    if (failedAgain) throttle.settle("203.0.113.5", true);
    throttle.settle("192.0.2.1", true);
    EXPECT_EQ(throttle.trackedAddresses(), 4096u);
    EXPECT_EQ(throttle.retryAfter("203.0.113.5").has_value(), failedAgain);
  }
}

}  // namespace
}  // namespace tavlin::origin
