// What one request or one piece of an answer holds of an amount the server shares out (a quota,
// the answer budget) until it is handed on or given back; it gives back what it still holds when
// it goes out of scope (a connection that ends midway). Private to the server core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tavlin::net {

// `Pool` gives back through release(size_t).
template <class Pool>
class Hold {
 public:
  Hold() = default;
  // `amount` of `pool` (none: nothing is held), taken by the caller.
  Hold(Pool* pool, size_t amount) : pool_(pool), amount_(amount) {}
  Hold(Hold&& other) noexcept : pool_(other.pool_), amount_(std::exchange(other.amount_, 0)) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      keepOnly(0);
      pool_ = other.pool_;
      amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
  }
  ~Hold() { keepOnly(0); }

  size_t amount() const { return amount_; }
  // Stops holding without giving back: the amount is now the caller's to release.
  size_t handOver() { return std::exchange(amount_, 0); }
  // Holds `more` of `pool` too (taken by the caller).
  void add(Pool* pool, size_t more) {
    pool_ = pool;
    amount_ += more;
  }
  // Gives back all but `amount` (of a body, what arrived; of a piece, what still waits).
  void keepOnly(size_t amount) {
    if (pool_ != nullptr && amount_ > amount) pool_->release(amount_ - amount);
    amount_ = std::min(amount_, amount);
  }

 private:
  Pool* pool_ = nullptr;
  size_t amount_ = 0;
};

}  // namespace tavlin::net
