// A limited amount (request slots, bytes of request bodies held in memory) shared by every
// connection of a server, over all its event loops. A connection that finds too little waits,
// in arrival order, instead of taking the memory anyway: the client then waits in its own socket
// buffers. Waiting is for coroutines on an event loop; giving back is allowed from any thread
// (a handler's worker gives its request's share back as it returns). Private to the server core.
#pragma once

#include <boost/asio.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "net/hold.h"
#include "net/loop_executor.h"

namespace tavlin::net {

class SharedQuota {
 public:
  explicit SharedQuota(size_t capacity) : capacity_(capacity) {}
  SharedQuota(const SharedQuota&) = delete;
  SharedQuota& operator=(const SharedQuota&) = delete;

  // Waits until `amount` (at most the whole capacity) is free and takes it. False when the
  // quota closed first, or the caller gave up through `giveUp` (set while the wait lasts,
  // when given, and called on the waiter's own loop); nothing is taken then.
  Task<bool> acquire(size_t amount, std::function<void()>* giveUp = nullptr);
  // Takes `amount` (at most the whole capacity) when that needs no wait; false otherwise, with
  // nothing taken. Most requests find room: this spares them the coroutine of acquire().
  bool tryAcquire(size_t amount);
  // Gives back what an acquire took, and hands it on to the waiters at the front that it covers.
  void release(size_t amount);
  // Wakes every waiter empty-handed; later acquires fail at once.
  void close();

  size_t capacity() const { return capacity_; }
  size_t inUse();

 private:
  // Shared with the wake posted to the waiter's loop, which may run after the wait ended
  // otherwise: `wake` is cleared then. Both happen on that loop's thread.
  struct Waiter {
    LoopExecutor loop;
    LoopTimer* wake;
    size_t amount;
    bool granted = false;  // under mu_
    bool listed = true;    // under mu_
  };
  using Waiters = std::list<std::shared_ptr<Waiter>>;
  // Takes the waiters now covered off the list; the caller wakes them once the lock is gone.
  Waiters grantWaiting();
  // Takes `amount` if it is free and nobody waits for it before; under mu_.
  bool takeAtOnce(size_t amount);
  static void wake(const Waiters& waiters);

  std::mutex mu_;
  const size_t capacity_;
  size_t inUse_ = 0;
  bool closed_ = false;
  Waiters waiting_;
};

// What one request holds of a quota until it is handed on or given back.
using QuotaHold = Hold<SharedQuota>;

}  // namespace tavlin::net
