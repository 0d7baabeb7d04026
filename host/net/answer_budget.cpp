#include "net/answer_budget.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <optional>

namespace tavlin::net {

size_t AnswerBudget::acquire(size_t amount, const std::function<bool()>& stop) {
  amount = std::min(amount, capacity_);
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return closed_ || inUse_ + amount <= capacity_ || stop(); });
  return takeIfFree(amount) ? amount : 0;
}

Task<size_t> AnswerBudget::acquireOnLoop(size_t amount, std::function<bool()> stop) {
  namespace asio = boost::asio;
  amount = std::min(amount, capacity_);
  const LoopExecutor loop = co_await asio::this_coro::executor;
  // Made only when the caller must wait.
  std::optional<LoopTimer> wake;
  std::shared_ptr<LoopWaiter> waiter;
  LoopWaiters::iterator at;
  // Off the list however the wait ends, the coroutine's frame destroyed unresumed included.
  struct Unlist {
    AnswerBudget& budget;
    std::shared_ptr<LoopWaiter>& waiter;
    LoopWaiters::iterator& at;
    ~Unlist() {
      if (!waiter) return;
      waiter->wake = nullptr;
      std::lock_guard lock(budget.mu_);
      budget.loopWaiters_.erase(at);
    }
  } unlist{*this, waiter, at};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return 0;
      if (takeIfFree(amount)) co_return amount;
      if (stop && stop()) co_return 0;
      if (!waiter) {
        wake.emplace(loop, LoopTimer::time_point::max());
        waiter = std::make_shared<LoopWaiter>(LoopWaiter{.loop = loop, .wake = &*wake});
        at = loopWaiters_.insert(loopWaiters_.end(), waiter);
      }
    }
    // A wake posted since the lock was let go runs only once this wait has begun: the loop is
    // this thread, and it is busy here until then.
    co_await wake->async_wait(tupled);
  }
}

void AnswerBudget::wakeOnLoops(const LoopWaiters& waiters) {
  for (const auto& waiter : waiters) {
    boost::asio::post(waiter->loop, [waiter] {
      if (waiter->wake != nullptr) waiter->wake->cancel();
    });
  }
}

size_t AnswerBudget::tryAcquire(size_t amount) {
  amount = std::min(amount, capacity_);
  std::lock_guard lock(mu_);
  return takeIfFree(amount) ? amount : 0;
}

bool AnswerBudget::takeIfFree(size_t amount) {
  if (closed_ || inUse_ + amount > capacity_) return false;
  inUse_ += amount;
  return true;
}

void AnswerBudget::take(size_t amount) {
  std::lock_guard lock(mu_);
  inUse_ += amount;
}

Hold<AnswerBudget> AnswerBudget::settle(size_t reserved, size_t bytes) {
  if (bytes > reserved) take(bytes - reserved);
  if (reserved > bytes) release(reserved - bytes);
  return Hold<AnswerBudget>(this, bytes);
}

void AnswerBudget::release(size_t amount) {
  LoopWaiters waiting;
  {
    std::lock_guard lock(mu_);
    inUse_ -= std::min(amount, inUse_);
    waiting = loopWaiters_;
  }
  room_.notify_all();
  wakeOnLoops(waiting);
}

void AnswerBudget::wake() {
  // Taking the lock orders the waiter's look at `stop` before or after the change it waits for.
  LoopWaiters waiting;
  {
    std::lock_guard lock(mu_);
    waiting = loopWaiters_;
  }
  room_.notify_all();
  wakeOnLoops(waiting);
}

void AnswerBudget::close() {
  LoopWaiters waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting = loopWaiters_;
  }
  room_.notify_all();
  wakeOnLoops(waiting);
}

size_t AnswerBudget::inUse() {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace tavlin::net
