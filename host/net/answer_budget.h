// Bytes of answers held in memory at once, over all connections of a server: from a handler's
// hand-over until the bytes are written to the client (HTTP/1.1) or taken into a frame (HTTP/2).
// A handler that finds too little waits, as it waits for a slow client of its own: clients that
// keep their windows shut then hold at most this much between them, not memory without end.
// Shared by the handlers' threads and the event loop. Private to the server core.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "net/hold.h"
#include "net/loop_executor.h"

namespace tavlin::net {

class AnswerBudget {
 public:
  explicit AnswerBudget(size_t capacity) : capacity_(capacity) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Waits until `amount` (more than 0; at most the whole capacity is taken, so that no answer
  // waits for ever) is free and takes it. Returns what it took: 0 when `stop` said so first or
  // the budget closed.
  size_t acquire(size_t amount, const std::function<bool()>& stop);
  // The same for a coroutine on an event loop, which waits without holding its thread.
  Task<size_t> acquireOnLoop(size_t amount, std::function<bool()> stop);
  // Takes `amount` (at most the whole capacity) when it is free; 0 otherwise, with nothing
  // taken. Most answers find room: this spares them the coroutine of acquireOnLoop().
  size_t tryAcquire(size_t amount);
  // Takes `amount` at once, even beyond the capacity: for answers made on the event loop, which
  // must not wait for the loop itself to give bytes back. They are small and whole.
  void take(size_t amount);
  // `bytes` of an answer made on a loop, which `reserved` (taken earlier for them) covers: the
  // rest is taken at once (as by take()), what is left over given back.
  Hold<AnswerBudget> settle(size_t reserved, size_t bytes);
  void release(size_t amount);
  // A waiter's `stop` may have turned true: it looks again.
  void wake();
  // Wakes every waiter empty-handed; later acquires fail at once.
  void close();

  size_t inUse();

 private:
  // A coroutine waiting on its loop; woken by a post to that loop, where alone its timer is
  // touched (`wake` is cleared there when the wait ends first), to look again.
  struct LoopWaiter {
    LoopExecutor loop;
    LoopTimer* wake;
  };
  using LoopWaiters = std::list<std::shared_ptr<LoopWaiter>>;
  // Takes `amount` if the budget is open and has it free; under mu_.
  bool takeIfFree(size_t amount);
  // Wakes the coroutines of `waiters` (a copy of the list taken under the lock), without it.
  static void wakeOnLoops(const LoopWaiters& waiters);

  std::mutex mu_;
  std::condition_variable room_;
  LoopWaiters loopWaiters_;
  const size_t capacity_;
  size_t inUse_ = 0;
  bool closed_ = false;
};

// What one piece of an answer holds of the budget until it is out.
using AnswerHold = Hold<AnswerBudget>;

}  // namespace tavlin::net
