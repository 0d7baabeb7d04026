// HTTP/2 (RFC 9113) through libnghttp2: the library keeps the protocol's state (framing, HPACK,
// flow control, its own limits on SETTINGS, PING acknowledgements, CONTINUATION frames and
// stream resets); this file feeds it the connection's bytes, turns complete streams into
// requests for the handlers and their answers into DATA frames, and holds every stream to the
// same header, body and idle limits as HTTP/1.1.
#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include "base/text.h"
#include "net/server_core.h"

namespace tavlin::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = asio::steady_timer::clock_type;

constexpr size_t kReadChunk = 16384;
constexpr size_t kWriteBatch = 65536;
constexpr auto kGoAwayGrace = std::chrono::seconds(1);
// What a header field costs against the limit beyond its name and value (RFC 9113 §6.5.2).
constexpr size_t kFieldOverhead = 32;

struct Stream {
  int32_t id = 0;
  HttpRequest request;
  Clock::time_point opened;
  size_t fieldBytes = 0;  // of the head, then separately of the trailers
  bool headDone = false;
  bool requestDone = false;  // the client ended its side
  bool headRequest = false;
  std::optional<RunningRequest> running;
  // The answer.
  bool responded = false;  // its head was submitted
  bool bodyless = false;   // ...without a body: nothing more goes out
  std::string pending;     // body bytes nghttp2 has not taken yet
  size_t pendingAt = 0;
  bool answerEnded = false;
  bool deferred = false;
  std::optional<uint64_t> declaredLength;
  uint64_t sent = 0;
};

class Http2Connection {
 public:
  Http2Connection(ServerCore& core, Connection& conn, asio::ssl::stream<tcp::socket>& stream, std::string peerAddress,
                  uint16_t peerPort)
      : core_(core),
        conn_(conn),
        stream_(stream),
        peerAddress_(std::move(peerAddress)),
        peerPort_(peerPort),
        signal_(std::make_shared<asio::steady_timer>(core.io, Clock::time_point::max())),
        checker_(core.io),
        lastActivity_(Clock::now()) {}

  ~Http2Connection() {
    for (auto& [id, s] : streams_) stopHandler(*s);
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run() {
    if (!open()) co_return;
    co_await (readLoop() && writeLoop() && deadlineLoop());
  }

 private:
  bool open() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Connection::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Connection::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Connection::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Connection::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Connection::onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The trailers are checked by us against the same limit as the head.
    nghttp2_option_set_max_continuations(option, 8);
    nghttp2_option_set_max_settings(option, 32);
    nghttp2_option_set_max_outbound_ack(option, 1000);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_.options.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(core_.options.maxHeaderBytes)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // Closing the socket ends every loop's wait; the loops then leave.
  void end() {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    conn_.socket.close(ignored);
    signal_->cancel();
    checker_.cancel();
  }

  void wake() { signal_->cancel(); }

  asio::awaitable<void> readLoop() {
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    while (!ended_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.get(), kReadChunk), tupled);
      if (ec) break;
      const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.get()), n);
      if (used < 0) {
        // nghttp2 has queued its GOAWAY: the writer gets a moment to send it (a flooding client
        // may not be reading at all), then the connection ends.
        readFailed_ = true;
        wake();
        asio::steady_timer grace(core_.io, kGoAwayGrace);
        co_await grace.async_wait(tupled);
        break;
      }
      // Complete requests start as slots allow; meanwhile nothing more is read.
      while (!ready_.empty() && !ended_) {
        const int32_t id = ready_.front();
        ready_.pop_front();
        co_await core_.acquireSlot();
        const auto it = streams_.find(id);
        if (it == streams_.end() || ended_) {
          core_.releaseSlot();
          continue;
        }
        startHandler(*it->second);
      }
      wake();
    }
    end();
  }

  asio::awaitable<void> writeLoop() {
    std::string out;
    while (!ended_) {
      out.clear();
      for (;;) {
        pumpAnswers();
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          end();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= kWriteBatch) break;
      }
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), tupled);
        if (ec) break;
        continue;
      }
      if (readFailed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
      co_await signal_->async_wait(tupled);
    }
    end();
  }

  // Streams that overstay their header or request time are reset; a connection without
  // streams for the idle time (the header time before its first request) is told to go.
  asio::awaitable<void> deadlineLoop() {
    while (!ended_) {
      const auto now = Clock::now();
      auto next = now + core_.options.idleTimeout;
      if (streams_.empty()) {
        const auto idleEnd = lastActivity_ + (anyRequest_ ? core_.options.idleTimeout : core_.options.readHeaderTimeout);
        if (now >= idleEnd) {
          if (goingAway_) {
            end();
            break;
          }
          goingAway_ = true;
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
          wake();
          next = now + std::chrono::seconds(1);  // the time a client gets to take the GOAWAY
        } else {
          next = idleEnd;
        }
      }
      for (auto& [id, s] : streams_) {
        if (s->requestDone) continue;
        const auto limit = s->opened + (s->headDone ? core_.options.readTimeout : core_.options.readHeaderTimeout);
        if (now >= limit) {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          wake();
        } else {
          next = std::min(next, limit);
        }
      }
      checker_.expires_at(next);
      co_await checker_.async_wait(tupled);
    }
  }

  void startHandler(Stream& s) {
    s.request.peerAddress = peerAddress_;
    s.request.peerPort = peerPort_;
    s.headRequest = s.request.method == "HEAD";
    s.running.emplace(core_.start(std::move(s.request), signal_));
  }

  static void stopHandler(Stream& s) {
    if (!s.running) return;
    s.running->exchange->abandon();
    s.running->context.cancel();
  }

  // Moves what the handlers handed over into nghttp2, for every stream whose earlier bytes
  // nghttp2 has taken (so a slow client holds back its handler, not our memory).
  void pumpAnswers() {
    for (auto& [id, sp] : streams_) {
      Stream& s = *sp;
      if (!s.running || s.answerEnded || s.pendingAt < s.pending.size()) continue;
      std::optional<Exchange::Piece> piece = s.running->exchange->take();
      if (!piece) continue;
      if (!s.responded && !piece->head && piece->end && !piece->aborted) {
        piece->head = textResponse(500, "Internal Server Error");
        piece->bytes = std::move(piece->head->body);
        piece->head->body.clear();
      }
      if (piece->head) respond(s, *piece->head);
      if (!s.bodyless) {
        s.pending = std::move(piece->bytes);
        s.pendingAt = 0;
      }
      if (piece->end && piece->aborted) {
        // The stream is reset: what arrived so far must not look like the whole answer.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        s.answerEnded = true;
        s.bodyless = true;
        continue;
      }
      if (piece->end) {
        s.answerEnded = true;
        if (piece->afterSend) piece->afterSend();
      }
      if (s.deferred && !s.bodyless) {
        s.deferred = false;
        nghttp2_session_resume_data(session_, id);
      }
    }
  }

  void respond(Stream& s, const HttpResponse& head) {
    s.responded = true;
    std::vector<std::string> names;  // lower-case, as HTTP/2 requires
    std::vector<std::pair<size_t, const std::string*>> fields;
    const std::string status = std::to_string(head.status);
    for (const auto& [name, value] : head.headers.all()) {
      if (hopByHop(name) || name.empty()) continue;
      if (equalFold(name, "content-length")) {
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || s.declaredLength) continue;
        s.declaredLength = n;
      }
      names.push_back(asciiLower(name));
      fields.emplace_back(names.size() - 1, &value);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", status));
    for (const auto& [index, value] : fields) nva.push_back(nv(names[index], *value));
    s.bodyless = s.headRequest || !bodyAllowed(head.status);
    if (s.bodyless) {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
      return;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Http2Connection::readBody;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    const size_t available = s.pending.size() - s.pendingAt;
    if (available == 0 && !s.answerEnded) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, available);
    if (s.declaredLength) n = static_cast<size_t>(std::min<uint64_t>(n, *s.declaredLength - s.sent));
    std::memcpy(buffer, s.pending.data() + s.pendingAt, n);
    s.pendingAt += n;
    s.sent += n;
    if (s.pendingAt == s.pending.size()) {
      s.pending.clear();
      s.pendingAt = 0;
      if (s.answerEnded) {
        // A body shorter than announced cannot end cleanly: the stream is reset instead.
        if (s.declaredLength && s.sent != *s.declaredLength) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    return static_cast<ssize_t>(n);
  }

  Stream* find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    s->opened = Clock::now();
    c.streams_.emplace(s->id, std::move(s));
    c.anyRequest_ = true;
    // Its header time may end before the deadline loop's next look.
    c.checker_.cancel();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                      const uint8_t* value, size_t valueLength, uint8_t, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    Stream* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    s->fieldBytes += nameLength + valueLength + kFieldOverhead;
    if (s->fieldBytes > c.core_.options.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->headDone) return 0;  // trailers: limited, then dropped
    const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
    std::string v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":method") {
      s->request.method = std::move(v);
    } else if (n == ":path") {
      s->request.target = std::move(v);
    } else if (n == ":authority") {
      s->request.headers.set("Host", std::move(v));
    } else if (n == "host") {
      if (!s->request.headers.has("Host")) s->request.headers.add("Host", std::move(v));
    } else if (!n.starts_with(':')) {
      s->request.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->headDone) {
      s->headDone = true;
      s->fieldBytes = 0;  // the trailers have a limit of their own
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->requestDone) {
      s->requestDone = true;
      c.ready_.push_back(s->id);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    Stream* s = c.find(id);
    if (!s || s->requestDone) return 0;
    std::string& body = s->request.body;
    const size_t room = c.core_.options.maxBodyBytes - std::min(body.size(), c.core_.options.maxBodyBytes);
    if (length > room) s->request.bodyTooLarge = true;
    body.append(reinterpret_cast<const char*>(data), std::min(length, room));
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    const auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    stopHandler(*it->second);
    c.streams_.erase(it);
    if (c.streams_.empty()) c.lastActivity_ = Clock::now();
    c.checker_.cancel();
    return 0;
  }

  ServerCore& core_;
  Connection& conn_;
  asio::ssl::stream<tcp::socket>& stream_;
  const std::string peerAddress_;
  const uint16_t peerPort_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::deque<int32_t> ready_;  // complete requests waiting for a slot
  std::shared_ptr<asio::steady_timer> signal_;  // wakes the writer
  asio::steady_timer checker_;
  Clock::time_point lastActivity_;
  bool anyRequest_ = false;
  bool goingAway_ = false;
  bool readFailed_ = false;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> serveHttp2(ServerCore& core, Connection& conn, asio::ssl::stream<tcp::socket>& stream,
                                 const std::string& peerAddress, uint16_t peerPort) {
  Http2Connection connection(core, conn, stream, peerAddress, peerPort);
  co_await connection.run();
}

}  // namespace tavlin::net
