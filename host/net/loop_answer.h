// The writer of a handler on the event loop for an HTTP/2 stream (an HTTP/1.1 connection writes
// a loop handler's answer itself: http1_answer.h): the exchange's hand-over, which never waits
// there, and the waits for room that a worker's exchange does inside body(), made asynchronous.
// Private to the server core.
#pragma once

#include <memory>

#include "net/answer_budget.h"
#include "net/exchange.h"
#include "net/loop_executor.h"
#include "net/loop_handler.h"

namespace tavlin::net {

class LoopAnswer final : public LoopWriter {
 public:
  // `exchange` was made for the loop (`onLoop`), its bytes charged to `budget`.
  LoopAnswer(std::shared_ptr<Exchange> exchange, AnswerBudget& budget, const LoopExecutor& loop);
  ~LoopAnswer() override;
  LoopAnswer(const LoopAnswer&) = delete;
  LoopAnswer& operator=(const LoopAnswer&) = delete;

  bool head(int status, Headers headers) override { return exchange_->head(status, std::move(headers)); }
  bool body(std::string_view bytes) override { return exchange_->body(bytes); }
  void complete(HttpResponse response) override { exchange_->complete(std::move(response)); }
  void abort() override { exchange_->abort(); }
  Task<bool> room(size_t bytes) override;

 private:
  const std::shared_ptr<Exchange> exchange_;
  AnswerBudget& budget_;
  LoopTimer roomMade_;  // cancelled by the exchange's room notice
};

}  // namespace tavlin::net
