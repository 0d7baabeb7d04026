/*
 * Checks that callers of the budget wait when it is full, are served as bytes come back, and leave
 * with nothing when it closes or their `stop` turns true. Waiter hides whether a thread blocks in
 * acquire() or a coroutine waits in acquireOnLoop(), so one test body covers both. A caller counts
 * as waiting when its future stays unready for half a second.
 */
#include "net/answer_budget.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;

bool waitsPastHalfASecond(std::future<size_t>& taken) { return taken.wait_for(500ms) == std::future_status::timeout; }

// One acquire, by a thread of its own or by a coroutine on an event loop of its own.
class Waiter {
 public:
  Waiter(AnswerBudget& budget, size_t amount, std::function<bool()> stop, bool onLoop) {
    if (!onLoop) {
      taken_ = std::async(std::launch::async, [&budget, amount, stop] { return budget.acquire(amount, stop); });
      return;
    }
    std::promise<size_t> promise;
    taken_ = promise.get_future();
    // Spawned before the thread starts: run() returns at once when the io_context has no work.
    boost::asio::co_spawn(io_, budget.acquireOnLoop(amount, std::move(stop)),
                          [promise = std::move(promise)](std::exception_ptr, size_t got) mutable { promise.set_value(got); });
    loop_ = std::thread([this] { io_.run(); });
  }
  // run() ends only with the coroutine, so this blocks until the acquire has returned; the budget
  // must outlive the Waiter.
  ~Waiter() {
    if (loop_.joinable()) loop_.join();
  }
  std::future<size_t>& taken() { return taken_; }

 private:
  boost::asio::io_context io_;
  std::future<size_t> taken_;
  std::thread loop_;
};

const bool kWaiterKinds[] = {false, true};

TEST(AnswerBudget, AWaiterIsServedWhenEnoughComesBack) {
  for (const bool onLoop : kWaiterKinds) {
    AnswerBudget budget(100);
    ASSERT_EQ(budget.acquire(60, [] { return false; }), 60u);
    // 60 + 50 exceeds 100. After the first release 55 + 50 is still 105; after the second 50 + 50
    // fits exactly.
    Waiter waiter(budget, 50, [] { return false; }, onLoop);
    EXPECT_TRUE(waitsPastHalfASecond(waiter.taken())) << onLoop;
    budget.release(5);  // not yet enough
    EXPECT_TRUE(waitsPastHalfASecond(waiter.taken())) << onLoop;
    budget.release(5);  // 50 in use: just enough
    EXPECT_EQ(waiter.taken().get(), 50u) << onLoop;
    EXPECT_EQ(budget.inUse(), 100u) << onLoop;
  }
}

TEST(AnswerBudget, MoreThanTheWholeTakesTheWholeOnceItIsFree) {
  AnswerBudget budget(100);
  AnswerHold first(&budget, budget.acquire(1, [] { return false; }));
  // The 1000 is cut to the capacity of 100, so the single byte held by `first` is enough to keep
  // it waiting.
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
  for (const bool onLoop : kWaiterKinds) {
    for (const Case c : {Case{"closed", true}, Case{"stopped", false}}) {
      AnswerBudget budget(10);
      ASSERT_EQ(budget.acquire(10, [] { return false; }), 10u);
      std::atomic<bool> stop = false;
      Waiter waiter(budget, 1, [&] { return stop.load(); }, onLoop);
      EXPECT_TRUE(waitsPastHalfASecond(waiter.taken())) << c.name << onLoop;
      if (c.closeIt) {
        budget.close();
      } else {
        // Set before wake(): a waiter that looked at a false `stop` after the wake would sleep on.
        stop = true;
        budget.wake();
      }
      EXPECT_EQ(waiter.taken().get(), 0u) << c.name << onLoop;
      EXPECT_EQ(budget.inUse(), 10u) << c.name << onLoop << ": a waiter that gave up took something";
    }
  }
}

TEST(AnswerBudget, AHoldGivesBackWhatItNoLongerNeedsAndTheRestWhenItGoes) {
  AnswerBudget budget(100);
  {
    AnswerHold hold(&budget, budget.acquire(80, [] { return false; }));
    hold.keepOnly(30);
    EXPECT_EQ(budget.inUse(), 30u);
    // The move hands the 30 over without giving any back; only the end of the scope does.
    AnswerHold moved = std::move(hold);
    EXPECT_EQ(budget.inUse(), 30u);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace tavlin::net
