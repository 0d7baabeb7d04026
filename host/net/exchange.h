// The hand-over of one answer from the handler's thread to the event loop that writes it. Body
// pieces gather until the loop takes them; the handler's side blocks while a quarter megabyte
// waits (besides what the loop is writing), which is the backpressure of a slow client. The
// loop's side never blocks. Private to the server core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "net/answer_budget.h"
#include "net/http.h"

namespace tavlin::net {

class Exchange final : public ResponseWriter {
 public:
  static constexpr size_t kMaxWaitingBytes = 256 * 1024;

  // `wake` tells the loop that something was handed over; it runs on the handler's thread and
  // must only post to the loop. Body bytes are charged to `budget` (when given) from their
  // hand-over until the loop is done with the piece that carries them.
  // An exchange `onLoop` belongs to a handler that runs on the event loop itself: it never
  // waits (neither for room nor for the budget), since only the loop could make room.
  explicit Exchange(std::function<void()> wake, AnswerBudget* budget = nullptr, bool onLoop = false)
      : wake_(std::move(wake)), budget_(budget), onLoop_(onLoop) {}
  ~Exchange();

  // The handler's side.
  bool head(int status, Headers headers) override;
  bool body(std::string_view bytes) override;
  void complete(HttpResponse response) override;
  void abort() override;
  // The handler returned: whatever it did not send, the answer ends here (with a 500 when it
  // never answered at all).
  void finish();

  // For a handler on the loop, which waits for room itself instead of in body(). Room for more:
  // less than kMaxWaitingBytes waits to be taken, or the client is gone.
  bool hasRoom();
  // `notice` runs on the loop whenever take() made room or the client went.
  void onRoom(std::function<void()> notice);
  // `bytes` the caller took of the budget for the next body() or complete(), which hands back
  // what it does not use.
  void reserve(size_t bytes);
  size_t reserved() const { return reserved_; }

  // The loop's side: what was handed over since the last take.
  struct Piece {
    std::optional<HttpResponse> head;  // status and headers (its body is empty)
    std::string bytes;
    bool end = false;  // the handler is done; nothing follows
    bool aborted = false;  // ...and what was sent is not the whole answer
    std::function<void()> afterSend;
    AnswerHold hold;  // what `bytes` hold of the answer budget
  };
  std::optional<Piece> take();
  // The client is gone or the server closing: the handler's later calls fail at once.
  void abandon();
  // Takes no lock, so that a wait for the budget may ask under the budget's.
  bool abandoned();

 private:
  std::optional<Piece> takeLocked();
  // Charges `bytes` to the budget; none when the client went first (nothing is charged then).
  std::optional<AnswerHold> charge(size_t bytes);

  std::mutex mu_;
  std::condition_variable room_;
  std::function<void()> wake_;
  AnswerBudget* const budget_;
  const bool onLoop_;
  size_t charged_ = 0;  // of the budget, for bytes_
  size_t reserved_ = 0;  // of the budget, for the next hand-over (on the loop only)
  std::function<void()> roomNotice_;  // on the loop only
  std::optional<HttpResponse> head_;
  bool headSent_ = false;
  std::string bytes_;
  bool ended_ = false;
  bool aborted_ = false;
  bool endTaken_ = false;
  std::atomic<bool> gone_ = false;  // written under mu_; read without it by a budget wait
  std::function<void()> afterSend_;
};

}  // namespace tavlin::net
