#include "net/shared_quota.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <optional>

namespace tavlin::net {

namespace asio = boost::asio;

Task<bool> SharedQuota::acquire(size_t amount, std::function<void()>* giveUp) {
  amount = std::min(amount, capacity_);
  const LoopExecutor loop = co_await asio::this_coro::executor;
  // Made only when the caller must wait: most acquires find room and take it at once.
  std::optional<LoopTimer> wake;
  std::shared_ptr<Waiter> waiter;
  Waiters::iterator at;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return false;
    if (takeAtOnce(amount)) co_return true;
    wake.emplace(loop, LoopTimer::time_point::max());
    waiter = std::make_shared<Waiter>(Waiter{.loop = loop, .wake = &*wake, .amount = amount});
    at = waiting_.insert(waiting_.end(), waiter);
  }
  // Off the list however the wait ends, the coroutine's frame destroyed unresumed included.
  struct Unlist {
    SharedQuota& quota;
    Waiters::iterator at;
    Waiter& waiter;
    std::function<void()>* giveUp;
    void operator()() {
      {
        std::lock_guard lock(quota.mu_);
        if (!waiter.listed) return;
        quota.waiting_.erase(at);
        waiter.listed = false;
      }
      waiter.wake->cancel();
    }
    ~Unlist() {
      (*this)();
      waiter.wake = nullptr;
      if (giveUp) *giveUp = nullptr;
    }
  } unlist{*this, at, *waiter, giveUp};
  if (giveUp) *giveUp = [&unlist] { unlist(); };
  co_await wake->async_wait(tupled);
  std::lock_guard lock(mu_);
  co_return waiter->granted;
}

bool SharedQuota::tryAcquire(size_t amount) {
  amount = std::min(amount, capacity_);
  std::lock_guard lock(mu_);
  return !closed_ && takeAtOnce(amount);
}

bool SharedQuota::takeAtOnce(size_t amount) {
  // Nobody may pass those already waiting, or a large amount would wait forever behind small ones.
  if (!waiting_.empty() || inUse_ + amount > capacity_) return false;
  inUse_ += amount;
  return true;
}

void SharedQuota::release(size_t amount) {
  Waiters granted;
  {
    std::lock_guard lock(mu_);
    inUse_ -= std::min(amount, inUse_);
    granted = grantWaiting();
  }
  wake(granted);
}

SharedQuota::Waiters SharedQuota::grantWaiting() {
  Waiters granted;
  while (!waiting_.empty() && inUse_ + waiting_.front()->amount <= capacity_) {
    Waiter& next = *waiting_.front();
    next.listed = false;
    next.granted = true;
    inUse_ += next.amount;
    granted.splice(granted.end(), waiting_, waiting_.begin());
  }
  return granted;
}

void SharedQuota::wake(const Waiters& waiters) {
  // A waiter's timer may only be touched on its own loop.
  for (const auto& waiter : waiters) {
    asio::post(waiter->loop, [waiter] {
      if (waiter->wake != nullptr) waiter->wake->cancel();
    });
  }
}

void SharedQuota::close() {
  Waiters woken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& w : waiting_) w->listed = false;
    woken.swap(waiting_);
  }
  wake(woken);
}

size_t SharedQuota::inUse() {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace tavlin::net
