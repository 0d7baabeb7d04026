/*
 * Checks that blocked tasks each get a thread, that idle threads beyond keepIdle end, and that
 * destroying a pool first runs its queued work.
 */
#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/event.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;

// Tries 500 times, 10 ms apart, so gives up after about 5 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(WorkerPool, EveryBlockedTaskHasItsThreadAndSurplusThreadsRetire) {
  WorkerPool pool({.keepIdle = 2, .idleLinger = 50ms});
  Event release;
  std::atomic<int> running = 0;
  for (int i = 0; i < 12; ++i) {
    pool.post([&] {
      ++running;
      release.wait(Context::background());
    });
  }
  // All twelve can be inside their task at once only if each has its own thread.
  ASSERT_TRUE(eventually([&] { return running == 12; }));
  EXPECT_EQ(pool.threads(), 12u);
  release.fire();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
  // The kept threads take new work.
  std::atomic<bool> ran = false;
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran = 0;
  {
    // The inner scope destroys the pool, which joins its threads, so the count is final without
    // waiting.
    WorkerPool pool;
    for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace tavlin::net
