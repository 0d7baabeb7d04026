#include "net/loop_answer.h"

#include <boost/asio/experimental/as_tuple.hpp>

namespace tavlin::net {

namespace asio = boost::asio;

LoopAnswer::LoopAnswer(std::shared_ptr<Exchange> exchange, AnswerBudget& budget, const LoopExecutor& loop)
    : exchange_(std::move(exchange)), budget_(budget), roomMade_(loop, LoopTimer::time_point::max()) {
  // The notice comes from the connection's side of the exchange, which runs on this same loop.
  exchange_->onRoom([this] { roomMade_.cancel(); });
}

LoopAnswer::~LoopAnswer() { exchange_->onRoom(nullptr); }

Task<bool> LoopAnswer::room(size_t bytes) {
  // The condition is looked at again after every wake: a notice while nothing waited is lost.
  while (!exchange_->hasRoom()) {
    roomMade_.expires_at(LoopTimer::time_point::max());
    co_await roomMade_.async_wait(tupled);
  }
  if (exchange_->abandoned()) co_return false;
  if (bytes > exchange_->reserved()) {
    Exchange* exchange = exchange_.get();
    size_t got = budget_.tryAcquire(bytes - exchange->reserved());
    if (got == 0) {
      got = co_await budget_.acquireOnLoop(bytes - exchange->reserved(), [exchange] { return exchange->abandoned(); });
    }
    if (got == 0) co_return false;
    exchange->reserve(got);
  }
  co_return !exchange_->abandoned();
}

}  // namespace tavlin::net
