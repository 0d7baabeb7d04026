/*
 * Passes one answer from a blocking handler thread to an event loop through fields guarded by one
 * mutex. The handler's calls store a head, body bytes or the end and then call wake_ outside the
 * lock; take() moves out whatever has gathered. Once ended_ is set, nothing more is added to the
 * answer, and once gone_ is set, body() stops waiting and returns false.
 */
#include "net/exchange.h"

namespace tavlin::net {

bool Exchange::head(int status, Headers headers) {
  {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    // A second head is ignored, yet the result is true, since the client is still there.
    if (headSent_ || ended_) return true;
    headSent_ = true;
    HttpResponse h;
    h.status = status;
    h.headers = std::move(headers);
    head_ = std::move(h);
  }
  wake_();
  return true;
}

bool Exchange::body(std::string_view bytes) {
  if (bytes.empty()) return !abandoned();
  bool first = false;
  {
    std::unique_lock lock(mu_);
    // The size is tested before appending, so one piece can overshoot: with 262,143 bytes waiting,
    // a piece of 65,536 still goes in.
    room_.wait(lock, [&] { return gone_ || bytes_.size() < kMaxWaitingBytes; });
    if (gone_) return false;
    if (!headSent_ || ended_) return false;
    // Only the first piece of a batch needs to wake the loop; it takes the rest with it.
    first = bytes_.empty();
    bytes_.append(bytes);
  }
  if (first) wake_();
  return true;
}

void Exchange::complete(HttpResponse response) {
  {
    std::lock_guard lock(mu_);
    if (gone_ || headSent_ || ended_) return;
    headSent_ = true;
    // The whole body is here, so its length frames it.
    if (response.status >= 200 && response.status != 204 && response.status != 304) {
      response.headers.set("Content-Length", std::to_string(response.body.size()));
    } else {
      response.body.clear();
    }
    bytes_ = std::move(response.body);
    afterSend_ = std::move(response.afterSend);
    response.body.clear();
    head_ = std::move(response);
    ended_ = true;
  }
  wake_();
}

void Exchange::abort() {
  {
    std::lock_guard lock(mu_);
    // Bytes already waiting stay, and come out in the same take() as the aborted end.
    if (ended_) return;
    ended_ = true;
    aborted_ = true;
  }
  wake_();
}

void Exchange::finish() {
  {
    std::lock_guard lock(mu_);
    // After complete() or abort() this does nothing, so a broken-off answer gets no 500.
    if (ended_) return;
    if (!headSent_) {
      // The handler returned without answering.
      HttpResponse error = textResponse(500, "Internal Server Error");
      error.headers.set("Content-Length", std::to_string(error.body.size()));
      bytes_ = std::move(error.body);
      error.body.clear();
      head_ = std::move(error);
      headSent_ = true;
    }
    ended_ = true;
  }
  wake_();
}

std::optional<Exchange::Piece> Exchange::take() {
  std::lock_guard lock(mu_);
  Piece piece;
  bool any = false;
  if (head_) {
    piece.head = std::move(head_);
    // A moved-from optional still counts as filled; without the reset the head would be handed
    // over again.
    head_.reset();
    any = true;
  }
  if (!bytes_.empty()) {
    piece.bytes = std::move(bytes_);
    bytes_.clear();
    any = true;
    room_.notify_all();
  }
  if (ended_ && !endTaken_) {
    endTaken_ = true;
    piece.end = true;
    piece.aborted = aborted_;
    piece.afterSend = std::move(afterSend_);
    any = true;
  }
  if (!any) return std::nullopt;
  return piece;
}

void Exchange::abandon() {
  std::lock_guard lock(mu_);
  gone_ = true;
  room_.notify_all();
}

bool Exchange::abandoned() {
  std::lock_guard lock(mu_);
  return gone_;
}

}  // namespace tavlin::net
