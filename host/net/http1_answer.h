// The answer of a handler that runs on its HTTP/1.1 connection's event loop, written to the
// connection by the handler's own calls: what it hands over is framed at once and goes out when
// it next asks for room or returns (the head with the first piece of the body), with no
// hand-over to another coroutine. Private to the server core.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "net/answer_budget.h"
#include "net/answer_framing.h"
#include "net/answer_writer.h"
#include "net/loop_executor.h"
#include "net/loop_handler.h"
#include "net/server_core.h"

namespace tavlin::net {

template <class Stream>
class Http1Answer final : public LoopWriter {
 public:
  struct Request {
    unsigned version = 11;
    bool headRequest = false;
    bool keepAlive = true;
  };

  Http1Answer(Connection& conn, Stream& stream, AnswerBudget& budget, Request request,
              std::chrono::milliseconds sendTimeout)
      : conn_(conn), stream_(stream), budget_(budget), request_(request), keep_(request.keepAlive),
        sendTimeout_(sendTimeout) {}
  ~Http1Answer() override {
    if (reserved_ > 0) budget_.release(reserved_);
  }
  Http1Answer(const Http1Answer&) = delete;
  Http1Answer& operator=(const Http1Answer&) = delete;

  bool head(int status, Headers headers) override {
    if (gone_) return false;
    if (headGiven_ || ended_) return true;
    HttpResponse head;
    head.status = status;
    head.headers = std::move(headers);
    startAnswer(head);
    return true;
  }

  bool body(std::string_view bytes) override {
    if (bytes.empty()) return !gone_;
    if (gone_ || !headGiven_ || ended_) return false;
    charge(bytes.size());
    frame(bytes, false);
    return true;
  }

  void complete(HttpResponse response) override {
    if (gone_ || headGiven_ || ended_) return;
    const bool hasBody = bodyAllowed(response.status);
    // The whole body is here, so its length frames it.
    if (hasBody) {
      response.headers.set("Content-Length", std::to_string(response.body.size()));
      charge(response.body.size());
    }
    startAnswer(response);
    if (hasBody) {
      // Written beside the head rather than copied after it.
      const FramedPiece framed = framePiece(*framing_, response.body, false, wire_, keep_);
      if (!framed.bytes.empty()) whole_ = std::move(response.body);
    }
    afterSend_ = std::move(response.afterSend);
    ended_ = true;
  }

  void abort() override {
    if (ended_) return;
    ended_ = true;
    aborted_ = true;
  }

  Task<bool> room(size_t bytes) override {
    if (gone_) co_return false;
    // A head alone waits for the piece the handler asks room for, to leave with it in one write
    // (over TLS one record, which the client reads at once instead of two).
    if (!headAloneWaits() && !co_await flush()) co_return false;
    if (bytes > reserved_) {
      size_t got = budget_.tryAcquire(bytes - reserved_);
      if (got == 0) got = co_await budget_.acquireOnLoop(bytes - reserved_, [this] { return gone_; });
      if (got == 0) co_return false;
      reserved_ += got;
    }
    co_return !gone_;
  }

  // The handler returned: what it did not send, the answer ends here (with a 500 when it never
  // answered at all). True when the connection can carry another request.
  Task<bool> finish() {
    if (reserved_ > 0) budget_.release(std::exchange(reserved_, 0));
    if (gone_) co_return false;
    if (aborted_ && (!framing_ || framing_->kind != Framing::kNone)) {
      // Only what follows a head already out can be cut; a head that never went stays unsent.
      if (!headWritten_) wire_.clear();
      co_await cutAnswer(conn_, stream_, wire_);
      co_return false;
    }
    if (!headGiven_) {
      HttpResponse error = textResponse(500, "Internal Server Error");
      complete(std::move(error));
    }
    frame({}, true);
    if (!co_await flush()) co_return false;
    if (afterSend_) afterSend_();
    co_return keep_;
  }

 private:
  void startAnswer(const HttpResponse& head) {
    headGiven_ = true;
    framing_.emplace();
    wire_ = serializeHead(head, request_.version, request_.headRequest, keep_, *framing_);
    headBytes_ = wire_.size();
    if (framing_->kind == Framing::kClose) keep_ = false;
  }

  void frame(std::string_view bytes, bool end) {
    const FramedPiece framed = framePiece(*framing_, bytes, end, wire_, keep_);
    wire_ += framed.bytes;
    wire_ += framed.trailer;
  }

  // What the handler reserved covers the bytes; beyond it (a whole answer made on the loop,
  // small) they are taken at once, since only this loop could give bytes back.
  void charge(size_t bytes) { held_.add(&budget_, budget_.settle(std::exchange(reserved_, 0), bytes).handOver()); }

  bool headAloneWaits() const { return !headWritten_ && whole_.empty() && wire_.size() == headBytes_; }

  // Writes what waits; false once the client is gone.
  Task<bool> flush() {
    if (gone_) co_return false;
    if (wire_.empty() && whole_.empty()) co_return true;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire_), asio::buffer(whole_)};
    const error_code failed = co_await writeMoving(conn_, stream_, buffers, sendTimeout_);
    headWritten_ = true;
    wire_.clear();
    whole_.clear();
    held_.keepOnly(0);
    if (failed) gone_ = true;
    co_return !gone_;
  }

  Connection& conn_;
  Stream& stream_;
  AnswerBudget& budget_;
  const Request request_;
  bool keep_;
  const std::chrono::milliseconds sendTimeout_;
  std::optional<Framing> framing_;
  std::string wire_;  // framed, not yet written
  std::string whole_;  // the body of a complete() answer, after `wire_`
  AnswerHold held_;  // what the body bytes in `wire_` hold of the budget
  size_t reserved_ = 0;  // of the budget, for the next body() or complete()
  size_t headBytes_ = 0;  // of `wire_`, until the head is written
  bool headGiven_ = false, headWritten_ = false, ended_ = false, aborted_ = false, gone_ = false;
  std::function<void()> afterSend_;
};

}  // namespace tavlin::net
