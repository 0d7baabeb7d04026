#include "net/answer_budget.h"

#include <algorithm>

namespace tavlin::net {

size_t AnswerBudget::acquire(size_t amount, const std::function<bool()>& stop) {
  amount = std::min(amount, capacity_);
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return closed_ || inUse_ + amount <= capacity_ || stop(); });
  if (closed_ || inUse_ + amount > capacity_) return 0;
  inUse_ += amount;
  return amount;
}

void AnswerBudget::take(size_t amount) {
  std::lock_guard lock(mu_);
  inUse_ += amount;
}

void AnswerBudget::release(size_t amount) {
  {
    std::lock_guard lock(mu_);
    inUse_ -= std::min(amount, inUse_);
  }
  room_.notify_all();
}

void AnswerBudget::wake() {
  // Taking the lock orders the waiter's look at `stop` before or after the change it waits for.
  { std::lock_guard lock(mu_); }
  room_.notify_all();
}

void AnswerBudget::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

size_t AnswerBudget::inUse() {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace tavlin::net
