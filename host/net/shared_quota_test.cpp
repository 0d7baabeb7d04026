/*
 * Checks the quota's accounting and wake-ups, first on one event loop polled by the test's own
 * thread, then with loops and givers on threads of their own. In the single-loop tests a coroutine
 * logs the outcome of its acquire and ends without releasing, so an amount stays in use until the
 * test gives it back. Waits only make progress while the loop is polled, which is why each step is
 * followed by a settle before anything is expected.
 */
#include "net/shared_quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavlin::net {
namespace {

namespace asio = boost::asio;

// Waiters started in order on one loop; `log` records who got what, in the order they got it.
class Quota : public ::testing::Test {
 protected:
  // Only queues the coroutine: acquire() is first reached in the next settle(), in the order of
  // these calls.
  void wait(const std::string& name, size_t amount, std::function<void()>* giveUp = nullptr) {
    asio::co_spawn(io_, [this, name, amount, giveUp]() -> Task<void> {
      const bool got = co_await quota_.acquire(amount, giveUp);
      log_.push_back(name + (got ? "+" : "-"));
    }, asio::detached);
  }
  // poll() runs what is ready and returns even while waiters sleep on their timers. Once it runs
  // out of work the context is stopped, and without restart() later polls would do nothing.
  void settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  SharedQuota quota_{10};
  std::vector<std::string> log_;
};

TEST_F(Quota, WaitersAreServedInArrivalOrderAndNoneIsOvertaken) {
  wait("a", 6);
  wait("b", 8);  // must wait for a
  wait("c", 1);  // would fit now, but b came first
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a+"}));
  EXPECT_EQ(quota_.inUse(), 6u);
  // In use drops to 0, b makes it 8 and c 9, so one release covers both.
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
  ASSERT_TRUE(giveUp);
  // Takes b off the list and cancels its timer; the function is cleared only when b's coroutine
  // resumes in the next settle().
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
  settle();
  wait("c", 1);
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"a+", "b-", "c-"}));
}

TEST_F(Quota, AHoldGivesBackWhatItHoldsUnlessHandedOver) {
  wait("a", 4);
  settle();
  {
    // The hold takes over the 4 that a acquired and acquires nothing itself, so the count stays at
    // 4.
    QuotaHold hold(&quota_, 4);
    EXPECT_EQ(quota_.inUse(), 4u);
  }
  EXPECT_EQ(quota_.inUse(), 0u);
  wait("b", 3);
  settle();
  QuotaHold handed(&quota_, 3);
  EXPECT_EQ(handed.handOver(), 3u);
  EXPECT_EQ(quota_.inUse(), 3u);
}

// Two loops on their own threads take one slot each at a time from a quota of three while
// other threads give slots back: no more than three are ever out, and every waiter gets in.
TEST(SharedQuotaAcrossLoops, NeverGivesOutMoreThanItHoldsAndLosesNoWaiter) {
  constexpr int kTakesPerLoop = 2000;
  SharedQuota quota(3);
  std::atomic<int> out = 0, most = 0, taken = 0;
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::vector<int> held;  // slots waiting for a giver
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int l = 0; l < 2; ++l) {
    auto& io = *loops.emplace_back(std::make_unique<asio::io_context>(1));
    asio::co_spawn(io, [&]() -> Task<void> {
      for (int i = 0; i < kTakesPerLoop; ++i) {
        if (!co_await quota.acquire(1)) co_return;
        const int now = ++out;
        int seen = most.load();
        // Raises the maximum; a failed exchange reloads `seen`, so the loop ends once another
        // thread has stored as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        std::lock_guard lock(mu);
        held.push_back(1);
      }
    }, asio::detached);
    threads.emplace_back([&io] { io.run(); });
  }
  for (int g = 0; g < 2; ++g) {
    threads.emplace_back([&] {
      while (!stop) {
        bool give = false;
        {
          std::lock_guard lock(mu);
          if (!held.empty()) {
            held.pop_back();
            give = true;
          }
        }
        if (give) {
          // Counted down before the release: the other way round, a loop could take the freed slot
          // first and push `out` to 4.
          --out;
          quota.release(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // The givers must run until both loops finish, as waiters depend on their releases; a lost
  // waiter would hang here.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(taken, 2 * kTakesPerLoop);
  EXPECT_LE(most, 3);
}

TEST(SharedQuotaAcrossLoops, CloseFromAnotherThreadWakesTheWaiterOnItsLoop) {
  SharedQuota quota(1);
  asio::io_context io(1);
  std::atomic<int> result = -1;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await quota.acquire(1);
    result = co_await quota.acquire(1) ? 1 : 0;
  }, asio::detached);
  std::thread loop([&] { io.run(); });
  while (quota.inUse() == 0) std::this_thread::yield();
  // Whether the second acquire is already waiting or comes after the close, it yields false.
  std::thread([&] { quota.close(); }).join();
  loop.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace tavlin::net
