/*
 * Checks how contexts end: by cancel, by deadline, through a parent, and how that reaches waiters,
 * descriptors and callbacks. The first group runs on the steady clock with short real delays; the
 * ManualClock tests move time themselves and need no waiting for it. The steady clock's timer
 * count belongs to the whole process, so the test that uses it compares against a count taken at
 * its start.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tavlin {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  const Context root = Context::background();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err());
  EXPECT_FALSE(root.deadline());
  EXPECT_FALSE(root.sleepFor(1ms));
}

TEST(Context, CancelEndsChildrenButNotParent) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.context);
  // Its own deadline is an hour away, so ErrCanceled below can only have come down from child.
  auto grandchild = withTimeout(child.context, 1h);
  child.cancel();
  EXPECT_TRUE(is(child.context.err(), ErrCanceled));
  EXPECT_TRUE(is(grandchild.context.err(), ErrCanceled));
  EXPECT_FALSE(parent.context.done());
  child.cancel();  // harmless twice
  parent.cancel();
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto parent = withCancel(Context::background());
  parent.cancel();
  auto child = withCancel(parent.context);
  EXPECT_TRUE(child.context.done());
  EXPECT_TRUE(is(child.context.err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto timed = withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(timed.context.deadline().has_value());
  timed.context.wait();
  EXPECT_TRUE(is(timed.context.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(isCancellation(timed.context.err()));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto outer = withTimeout(Context::background(), 50ms);
  // The hour is cut to the outer deadline and inner gets no timer of its own; its wait ends when
  // outer's timer fires and passes ErrDeadlineExceeded down.
  auto inner = withTimeout(outer.context, 1h);
  EXPECT_EQ(inner.context.deadline(), outer.context.deadline());
  inner.context.wait();
  EXPECT_TRUE(is(inner.context.err(), ErrDeadlineExceeded));
}

TEST(Context, PastDeadlineEndsAtOnce) {
  // A deadline already past is handled inside withDeadline, without a timer, so done() holds on
  // return.
  auto timed = withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(timed.context.done());
}

TEST(Context, WithoutCancelSurvivesTheParentsStop) {
  auto parent = withCancel(Context::background());
  const Context budget = withoutCancel(parent.context);
  parent.cancel();
  EXPECT_FALSE(budget.done());
}

TEST(Context, WakeFdTurnsReadableOnCancel) {
  auto c = withCancel(Context::background());
  pollfd p{c.context.wakeFd(), POLLIN, 0};
  // A zero timeout only looks: the descriptor must not be readable before the cancel. The 5000 ms
  // below is just an upper limit.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread canceller([&] { c.cancel(); });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  canceller.join();
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto c = withCancel(Context::background());
  std::atomic<int> calls = 0;
  Subscription s = c.context.onDone([&] { ++calls; });
  c.cancel();
  // The second cancel finds the error already set and returns before any callbacks.
  c.cancel();
  EXPECT_EQ(calls, 1);
  // Runs the callback on this thread before onDone returns, so calls is 2 with no waiting.
  Subscription late = c.context.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto c = withCancel(Context::background());
  bool called = false;
  { Subscription s = c.context.onDone([&] { called = true; }); }
  c.cancel();
  EXPECT_FALSE(called);
}

TEST(Context, SleepForWakesEarlyOnCancel) {
  auto c = withCancel(Context::background());
  std::thread canceller([&] { c.cancel(); });
  // True whether the cancel lands before the sleep starts or during it.
  EXPECT_TRUE(c.context.sleepFor(1h));
  canceller.join();
}

// A deadline whose context ended otherwise leaves the timer at once, however far off it was.
TEST(Context, EndedContextReleasesItsDeadlineAtOnce) {
  // Other timers may already be waiting, so the checks below are relative to this count.
  const size_t before = Clock::steady().scheduled();
  {
    std::vector<CancelableContext> contexts;
    for (int i = 0; i < 100; ++i) contexts.push_back(withTimeout(Context::background(), std::chrono::hours(1)));
    EXPECT_EQ(Clock::steady().scheduled(), before + 100);
    // Each cancel takes its timer off the clock before it returns, so the count falls from 100
    // extra to 50 without a wait.
    for (int i = 0; i < 50; ++i) contexts[i].cancel();
    EXPECT_EQ(Clock::steady().scheduled(), before + 50);
  }  // the other fifty are dropped without a cancel
  EXPECT_EQ(Clock::steady().scheduled(), before);
  // A child ended by its parent lets go of its own deadline too.
  auto parent = withCancel(Context::background());
  auto child = withTimeout(parent.context, std::chrono::hours(1));
  // The link to the child runs inside this call, so the child's timer is gone by the next lines.
  parent.cancel();
  EXPECT_TRUE(child.context.done());
  EXPECT_EQ(Clock::steady().scheduled(), before);
}

// Deadlines on a manual clock pass only when the test moves it, in the order they are due.
// A process forked without exec (as the tests' namespace helper does) after the clock's thread
// started has only the memory of that thread: its deadlines must still pass.
TEST(Context, DeadlinesPassInAChildForkedAfterTheClockStarted) {
  // Waiting for this deadline to pass makes sure the clock's thread is running before the fork.
  auto started = withTimeout(Context::background(), std::chrono::milliseconds(1));
  started.context.wait();
  // A timer that is still waiting when the process forks.
  auto pending = withTimeout(Context::background(), std::chrono::hours(1));
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a hang ends the child by SIGALRM
    // The child has inherited the pending one-hour timer but no thread to serve it. This first
    // schedule in the child has to start a new thread, or the wait below would last until the
    // alarm.
    auto limited = withTimeout(Context::background(), std::chrono::milliseconds(20));
    limited.context.wait();
    ::_exit(limited.context.err() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's deadline never passed";
  pending.cancel();
}

TEST(ManualClock, DeadlinesPassAsTheClockMoves) {
  ManualClock clock;
  auto later = withTimeout(Context::background(), std::chrono::seconds(60), clock);
  auto sooner = withTimeout(Context::background(), std::chrono::seconds(10), clock);
  // Asks for 1 hour but is bounded by later's 60 seconds, so it adds no timer and the count is 2,
  // not 3.
  auto child = withTimeout(later.context, std::chrono::hours(1), clock);  // bounded by its parent
  EXPECT_EQ(clock.scheduled(), 2u);
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(sooner.context.done());
  // 9 + 1 = 10 seconds: a timer fires when the clock reaches its due time exactly. advance() runs
  // it on this thread, so the result can be checked at once.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(is(sooner.context.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(later.context.done());
  // Brings the total to 60 seconds, which ends later and, through the link, child.
  clock.advance(std::chrono::seconds(50));
  EXPECT_TRUE(is(later.context.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(child.context.err(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.scheduled(), 0u);
}

TEST(ManualClock, SleepEndsWhenTheClockPassesOrTheContextEnds) {
  ManualClock clock;
  std::atomic<bool> slept = false;
  std::thread sleeper([&] {
    EXPECT_FALSE(Context::background().sleepFor(std::chrono::minutes(5), clock));
    slept = true;
  });
  while (clock.scheduled() == 0) std::this_thread::yield();
  // The loop above waits until the sleeper has registered its timer. Moving the clock earlier
  // could make the five minutes count from the later time, and the two steps of 4 + 1 minutes
  // would then fall short.
  clock.advance(std::chrono::minutes(4));
  EXPECT_FALSE(slept);
  clock.advance(std::chrono::minutes(1));
  sleeper.join();
  EXPECT_TRUE(slept);

  auto [context, cancel] = withCancel(Context::background());
  cancel();
  // The context has already ended, so the sleep returns true although nobody moves the clock.
  EXPECT_TRUE(context.sleepFor(std::chrono::hours(1), clock));
}

}  // namespace
}  // namespace tavlin
