// A limited amount (request slots, bytes of request bodies held in memory) shared by the
// connections of one event loop. A connection that finds too little waits, in arrival order,
// instead of taking the memory anyway: the client then waits in its own socket buffers. Used
// on the loop's thread only. Private to the server core.
#pragma once

#include <boost/asio.hpp>
#include <functional>
#include <list>
#include <utility>

namespace tavlin::net {

class LoopQuota {
 public:
  LoopQuota(boost::asio::io_context& io, size_t capacity) : io_(io), capacity_(capacity) {}
  LoopQuota(const LoopQuota&) = delete;
  LoopQuota& operator=(const LoopQuota&) = delete;

  // Waits until `amount` (at most the whole capacity) is free and takes it. False when the
  // quota closed first, or the caller gave up through `giveUp` (set while the wait lasts,
  // when given); nothing is taken then.
  boost::asio::awaitable<bool> acquire(size_t amount, std::function<void()>* giveUp = nullptr);
  // Gives back what an acquire took, and hands it on to the waiters at the front that it covers.
  void release(size_t amount);
  // Wakes every waiter empty-handed; later acquires fail at once.
  void close();

  size_t capacity() const { return capacity_; }
  size_t inUse() const { return inUse_; }

 private:
  struct Waiter {
    boost::asio::steady_timer* wake;
    size_t amount;
    bool granted = false;
    bool listed = true;
  };
  void grantWaiting();

  boost::asio::io_context& io_;
  const size_t capacity_;
  size_t inUse_ = 0;
  bool closed_ = false;
  std::list<Waiter*> waiting_;
};

// What one request holds of a quota until it is handed on or given back; gives it back when it
// goes out of scope (a connection that ends while it reads a body).
class QuotaHold {
 public:
  QuotaHold() = default;
  QuotaHold(LoopQuota& quota, size_t amount) : quota_(&quota), amount_(amount) {}
  QuotaHold(QuotaHold&& other) noexcept : quota_(other.quota_), amount_(std::exchange(other.amount_, 0)) {}
  QuotaHold& operator=(QuotaHold&& other) noexcept {
    if (this != &other) {
      giveBack();
      quota_ = other.quota_;
      amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
  }
  ~QuotaHold() { giveBack(); }
  // Stops holding without giving back: the amount is now the caller's to release.
  size_t handOver() { return std::exchange(amount_, 0); }
  size_t amount() const { return amount_; }
  // Holds `more` of `quota` too (taken by the caller's acquire).
  void add(LoopQuota& quota, size_t more) {
    quota_ = &quota;
    amount_ += more;
  }
  // Gives back all but `amount`.
  void keepOnly(size_t amount) {
    if (quota_ && amount_ > amount) quota_->release(amount_ - amount);
    amount_ = std::min(amount_, amount);
  }

 private:
  void giveBack() {
    if (quota_ && amount_ > 0) quota_->release(std::exchange(amount_, 0));
  }

  LoopQuota* quota_ = nullptr;
  size_t amount_ = 0;
};

}  // namespace tavlin::net
