/*
 * Shares out a fixed capacity among coroutines on one loop. An acquire that cannot be met at once
 * parks on a timer that never expires and puts a pointer to its own frame in waiting_. release,
 * close and giveUp end the wait by cancelling that timer, and the granted flag tells the coroutine
 * which outcome it got.
 */
#include "net/loop_quota.h"

#include <boost/asio/experimental/as_tuple.hpp>

namespace tavlin::net {

namespace asio = boost::asio;

asio::awaitable<bool> LoopQuota::acquire(size_t amount, std::function<void()>* giveUp) {
  amount = std::min(amount, capacity_);
  if (closed_) co_return false;
  // Nobody may pass those already waiting, or a large amount would wait forever behind small ones.
  if (waiting_.empty() && inUse_ + amount <= capacity_) {
    inUse_ += amount;
    co_return true;
  }
  asio::steady_timer wake(io_, asio::steady_timer::time_point::max());
  Waiter waiter{.wake = &wake, .amount = amount};
  // Off the list however the wait ends, the coroutine's frame destroyed unresumed included.
  struct Unlist {
    std::list<Waiter*>& waiting;
    std::list<Waiter*>::iterator at;
    Waiter& waiter;
    std::function<void()>* giveUp;
    void operator()() {
      // Whoever took the waiter off the list first has cleared listed; `at` is then no longer
      // valid and must not be erased again.
      if (!waiter.listed) return;
      waiting.erase(at);
      waiter.listed = false;
      waiter.wake->cancel();
    }
    ~Unlist() {
      (*this)();
      if (giveUp) *giveUp = nullptr;
    }
  } unlist{waiting_, waiting_.insert(waiting_.end(), &waiter), waiter, giveUp};
  if (giveUp) *giveUp = [&unlist] { unlist(); };
  // The wait's error code is dropped: a grant and a refusal both arrive as a cancelled timer.
  co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return waiter.granted;
}

void LoopQuota::release(size_t amount) {
  // Capped so that the unsigned count cannot wrap: an acquire of 1000 from a capacity of 10 took
  // 10, and releasing 1000 brings it back to 0.
  inUse_ -= std::min(amount, inUse_);
  grantWaiting();
}

void LoopQuota::grantWaiting() {
  while (!waiting_.empty() && inUse_ + waiting_.front()->amount <= capacity_) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->listed = false;
    // Charged here and not when the coroutine resumes, so the next pass of the loop and any
    // acquire that runs in between see the amount as taken.
    inUse_ += next->amount;
    next->granted = true;
    next->wake->cancel();
  }
}

void LoopQuota::close() {
  closed_ = true;
  for (Waiter* w : waiting_) {
    w->listed = false;
    w->wake->cancel();
  }
  waiting_.clear();
}

}  // namespace tavlin::net
