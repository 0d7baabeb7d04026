#include "net/exchange.h"

#include <utility>

#include "net/answer_framing.h"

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

Exchange::~Exchange() {
  if (budget_ != nullptr && charged_ + reserved_ > 0) budget_->release(charged_ + reserved_);
}

std::optional<AnswerHold> Exchange::charge(size_t bytes) {
  if (budget_ == nullptr) return gone_ ? std::nullopt : std::optional(AnswerHold());
  if (onLoop_) {
    // What the handler reserved covers the bytes; beyond it (a whole answer made on the loop,
    // small) they are taken at once, since only the loop itself could give bytes back.
    AnswerHold hold = budget_->settle(std::exchange(reserved_, 0), bytes);
    return gone_ ? std::nullopt : std::optional(std::move(hold));
  }
  if (bytes == 0) return gone_ ? std::nullopt : std::optional(AnswerHold());
  const size_t charged = budget_->acquire(bytes, [this] { return gone_.load(); });
  if (charged == 0) return std::nullopt;
  return AnswerHold(budget_, charged);
}

bool Exchange::body(std::string_view bytes) {
  if (bytes.empty()) return !abandoned();
  {
    // Room for this connection's client first, then in the server's memory: a handler whose
    // own client is slow holds nothing of the budget while it waits for it.
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return onLoop_ || gone_ || bytes_.size() < kMaxWaitingBytes; });
    if (gone_ || !headSent_ || ended_) return false;
  }
  std::optional<AnswerHold> hold = charge(bytes.size());
  if (!hold) return false;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (gone_ || ended_) return false;
    // Only the first piece of a batch needs to wake the loop; it takes the rest with it.
    first = bytes_.empty();
    bytes_.append(bytes);
    charged_ += hold->handOver();
  }
  if (first) wake_();
  return true;
}

void Exchange::complete(HttpResponse response) {
  const bool hasBody = bodyAllowed(response.status);
  std::optional<AnswerHold> hold = charge(hasBody ? response.body.size() : 0);
  if (!hold) return;
  {
    std::lock_guard lock(mu_);
    if (gone_ || headSent_ || ended_) return;
    headSent_ = true;
    // The whole body is here, so its length frames it.
    if (hasBody) {
      response.headers.set("Content-Length", std::to_string(response.body.size()));
    } else {
      response.body.clear();
    }
    bytes_ = std::move(response.body);
    charged_ += hold->handOver();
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
  if (reserved_ > 0) budget_->release(std::exchange(reserved_, 0));
  {
    std::lock_guard lock(mu_);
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

bool Exchange::hasRoom() {
  std::lock_guard lock(mu_);
  return gone_ || bytes_.size() < kMaxWaitingBytes;
}

void Exchange::onRoom(std::function<void()> notice) { roomNotice_ = std::move(notice); }

void Exchange::reserve(size_t bytes) { reserved_ += bytes; }

std::optional<Exchange::Piece> Exchange::take() {
  std::optional<Piece> piece = takeLocked();
  if (piece && !piece->bytes.empty() && roomNotice_) roomNotice_();
  return piece;
}

std::optional<Exchange::Piece> Exchange::takeLocked() {
  std::lock_guard lock(mu_);
  Piece piece;
  bool any = false;
  if (head_) {
    piece.head = std::move(head_);
    head_.reset();
    any = true;
  }
  if (!bytes_.empty()) {
    piece.bytes = std::move(bytes_);
    bytes_.clear();
    piece.hold = AnswerHold(budget_, std::exchange(charged_, 0));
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
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    room_.notify_all();
  }
  // A handler waiting for the budget gives up too.
  if (budget_ != nullptr) budget_->wake();
  if (roomNotice_) roomNotice_();
}

bool Exchange::abandoned() { return gone_; }

}  // namespace tavlin::net
