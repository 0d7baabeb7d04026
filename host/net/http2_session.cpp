#include "net/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "net/answer_framing.h"

namespace tavlin::net {
namespace {

// What a header field costs against the limit beyond its name and value (RFC 9113 §6.5.2).
constexpr size_t kFieldOverhead = 32;

}  // namespace

struct Http2Session::Stream {
  int32_t id = 0;
  HttpRequest request;
  Clock::time_point opened;
  size_t fieldBytes = 0;  // of the head, then separately of the trailers
  bool headDone = false;
  bool requestDone = false;  // the client ended its side
  bool headRequest = false;
  std::optional<RunningRequest> running;
  size_t charged = 0;    // body bytes the server's quota covers (until a handler takes them)
  size_t uncharged = 0;  // body bytes kept, waiting for the quota; their window stays closed
  // The answer.
  bool responded = false;  // its head was submitted
  bool bodyless = false;   // ...without a body: nothing more goes out
  std::string pending;     // body bytes nghttp2 has not taken yet
  size_t pendingAt = 0;
  AnswerHold pendingHold;  // what `pending` holds of the server's answer budget
  bool answerEnded = false;
  bool deferred = false;
  std::optional<uint64_t> declaredLength;
  uint64_t sent = 0;
  std::function<void()> afterSend;  // runs once the frame that ends the answer has gone out
  Clock::time_point moved;          // when the answer's bytes last moved (or came)
};

Http2Session::Http2Session(const HttpServerOptions& options)
    : options_(options), clock_(*options.clock), lastActivity_(clock_.now()) {}

Http2Session::~Http2Session() {
  for (auto& [id, s] : streams_) letGo(*s);
  if (session_) nghttp2_session_del(session_);
}

// Must succeed before the session is used. The settings are only queued here; the first send()
// carries them.
bool Http2Session::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Session::onFrameSent);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_max_continuations(option, 8);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  // Windows open as the body quota allows (charge()), not as fast as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.maxHeaderBytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

// The callbacks below run inside this call, so streams can appear, fill and close before it
// returns.
bool Http2Session::receive(std::string_view bytes) {
  return nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) >= 0;
}

// Entries whose stream has closed since are dropped on the way. With streams 1 and 3 queued and 1
// waiting for quota, 3 is returned and 1 keeps its place.
std::optional<int32_t> Http2Session::nextReady() {
  for (auto it = ready_.begin(); it != ready_.end();) {
    const Stream* s = find(*it);
    if (s == nullptr) {
      it = ready_.erase(it);
    } else if (s->uncharged > 0) {
      ++it;  // its body still waits for the quota; those behind it need not
    } else {
      const int32_t id = *it;
      ready_.erase(it);
      return id;
    }
  }
  return std::nullopt;
}

void Http2Session::start(int32_t stream, const std::function<RunningRequest(HttpRequest, size_t)>& run) {
  Stream* s = find(stream);
  if (s == nullptr || s->running) return;
  s->headRequest = s->request.method == "HEAD";
  // The charged count passes on with the body and is zeroed here, so letGo() does not release it a
  // second time.
  s->running.emplace(run(std::move(s->request), std::exchange(s->charged, 0)));
}

// Spreads a grant over the streams in map order: 25 bytes over streams holding 10 and 30 cover the
// first fully and 15 of the second. A stream can close while the caller waits for the quota, so a
// remainder is possible and goes back.
void Http2Session::charge(size_t granted) {
  for (auto& [id, s] : streams_) {
    if (granted == 0) break;
    const size_t n = std::min(granted, s->uncharged);
    if (n == 0) continue;
    nghttp2_session_consume(session_, id, n);
    s->uncharged -= n;
    s->charged += n;
    uncharged_ -= n;
    granted -= n;
  }
  if (granted > 0 && releaseBody) releaseBody(granted);
}

// Appends frames until nghttp2 has none or `limit` bytes were added; the last chunk may go past
// it. Answers are pumped before each chunk, so a stream that has just used up its piece can go on
// with the next. The data is copied at once because the next mem_send call may overwrite it.
bool Http2Session::send(std::string& out, size_t limit) {
  const size_t start = out.size();
  for (;;) {
    pumpAnswers();
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out.size() - start >= limit) return true;
  }
}

// Call this after writing what send() gave, and also when it gave nothing: a last frame can be
// reported in a later send() than the one that produced it.
void Http2Session::written() {
  for (auto& run : std::exchange(answersSent_, {})) run();
}

bool Http2Session::finished() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

// Gives the time of the next check, or none when the connection must end at once. An idle
// connection first gets a GOAWAY and ends at the next check that still finds it idle.
std::optional<Http2Session::Clock::time_point> Http2Session::enforceDeadlines(Clock::time_point now) {
  auto next = now + options_.idleTimeout;
  if (streams_.empty()) {
    // Until a first request opens, the header limit applies instead of the idle one.
    const auto idleEnd = lastActivity_ + (anyRequest_ ? options_.idleTimeout : options_.readHeaderTimeout);
    if (now >= idleEnd) {
      if (goingAway_) return std::nullopt;
      goingAway_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      next = now + std::chrono::seconds(1);  // the time a client gets to take the GOAWAY
    } else {
      next = idleEnd;
    }
  }
  for (auto& [id, s] : streams_) {
    // An answer whose bytes wait and do not move (the client keeps its window shut) ends the
    // connection: the window is the client's to open, and it holds the handler and our memory.
    if (s->pendingAt < s->pending.size()) {
      const auto stuckUntil = s->moved + options_.sendTimeout;
      if (now >= stuckUntil) return std::nullopt;
      next = std::min(next, stuckUntil);
    }
    if (s->requestDone) continue;
    // Both limits count from the stream's opening: with 10 s for the head and 60 s for the whole,
    // a head complete after 8 s leaves 52 s for the body.
    const auto limit = s->opened + (s->headDone ? options_.readTimeout : options_.readHeaderTimeout);
    if (now >= limit) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    } else {
      next = std::min(next, limit);
    }
  }
  nextLook_ = next;
  return next;
}

// A handler blocked in body() wakes, its context is cancelled, and quota that no handler took is
// released. Uncharged bytes are left to the caller, as the quota never covered them.
void Http2Session::letGo(Stream& s) {
  if (s.running) {
    s.running->exchange->abandon();
    s.running->context.cancel();
  }
  if (const size_t charged = std::exchange(s.charged, 0); charged > 0 && releaseBody) releaseBody(charged);
}

void Http2Session::pumpAnswers() {
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if (!s.running || s.answerEnded || s.pendingAt < s.pending.size()) continue;
    std::optional<Exchange::Piece> piece = s.running->exchange->take();
    if (!piece) continue;
    if (piece->head && !s.responded) respond(s, *piece->head);
    if (!s.bodyless) {
      s.pending = std::move(piece->bytes);
      s.pendingAt = 0;
      s.pendingHold = std::move(piece->hold);
      s.moved = clock_.now();
      if (!s.pending.empty() && s.moved + options_.sendTimeout < nextLook_ && onDeadlineNearer) onDeadlineNearer();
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
      s.afterSend = std::move(piece->afterSend);
    }
    if (s.deferred && !s.bodyless) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
  }
}

void Http2Session::respond(Stream& s, const HttpResponse& head) {
  s.responded = true;
  std::vector<std::string> names;  // lower-case, as HTTP/2 requires
  std::vector<const std::string*> values;
  const std::string status = std::to_string(head.status);
  for (const auto& [name, value] : head.headers.all()) {
    if (hopByHop(name) || name.empty()) continue;
    if (equalFold(name, "content-length")) {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A length that is not all digits, overflows or follows an accepted one is dropped: "12a"
      // leaves `end` at the "a".
      if (ec != std::errc() || end != value.data() + value.size() || s.declaredLength) continue;
      s.declaredLength = n;
    }
    names.push_back(asciiLower(name));
    values.push_back(&value);
  }
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva;
  nva.reserve(names.size() + 1);
  nva.push_back(nv(":status", status));
  // Built only once the names are complete, because a growing vector moves its strings and would
  // leave these pointers dangling.
  for (size_t i = 0; i < names.size(); ++i) nva.push_back(nv(names[i], *values[i]));
  s.bodyless = s.headRequest || !bodyAllowed(head.status);
  if (s.bodyless) {
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Http2Session::readBody;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
}

ssize_t Http2Session::readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void* self) {
  Stream& s = *static_cast<Stream*>(source->ptr);
  const size_t available = s.pending.size() - s.pendingAt;
  // More than the announced length: the stream cannot carry it.
  if (s.declaredLength && s.sent == *s.declaredLength && available > 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (available == 0 && !s.answerEnded) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, available);
  if (s.declaredLength) n = static_cast<size_t>(std::min<uint64_t>(n, *s.declaredLength - std::min(s.sent, *s.declaredLength)));
  std::memcpy(buffer, s.pending.data() + s.pendingAt, n);
  s.pendingAt += n;
  s.pendingHold.keepOnly(s.pending.size() - s.pendingAt);
  if (n > 0) s.moved = static_cast<Http2Session*>(self)->clock_.now();
  s.sent += n;
  if (s.pendingAt == s.pending.size() || (s.declaredLength && s.sent == *s.declaredLength)) {
    s.pending.clear();
    s.pendingAt = 0;
    s.pendingHold.keepOnly(0);
    if (s.answerEnded) {
      // A body shorter than announced cannot end cleanly: the stream is reset instead.
      if (s.declaredLength && s.sent != *s.declaredLength) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  return static_cast<ssize_t>(n);
}

Http2Session::Stream* Http2Session::find(int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  s->opened = c.clock_.now();
  c.streams_.emplace(s->id, std::move(s));
  c.anyRequest_ = true;
  if (c.onDeadlineNearer) c.onDeadlineNearer();
  return 0;
}

int Http2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                           const uint8_t* value, size_t valueLength, uint8_t, void* self) {
  auto& c = *static_cast<Http2Session*>(self);
  Stream* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  // A field such as ":method" with "GET" costs 7 + 3 + 32 = 42. Going over the limit resets this
  // stream, not the connection.
  s->fieldBytes += nameLength + valueLength + kFieldOverhead;
  if (s->fieldBytes > c.options_.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->headDone) return 0;  // trailers: limited, then dropped
  const std::string_view n(reinterpret_cast<const char*>(name), nameLength);
  std::string v(reinterpret_cast<const char*>(value), valueLength);
  if (n == ":method") {
    s->request.method = std::move(v);
  } else if (n == ":path") {
    s->request.target = std::move(v);
  } else if (n == ":authority") {
    // The authority wins over a host field, whichever comes first.
    s->request.headers.set("Host", std::move(v));
  } else if (n == "host") {
    if (!s->request.headers.has("Host")) s->request.headers.add("Host", std::move(v));
  } else if (!n.starts_with(':')) {
    s->request.headers.add(std::string(n), std::move(v));
  }
  return 0;
}

int Http2Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& c = *static_cast<Http2Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headDone) {
    s->headDone = true;
    s->fieldBytes = 0;  // the trailers have a limit of their own
  }
  // The end can come on the request's HEADERS (no body), on DATA or on trailers; requestDone lets
  // the stream be queued just once.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->requestDone) {
    s->requestDone = true;
    c.ready_.push_back(s->id);
  }
  return 0;
}

int Http2Session::onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
  auto& c = *static_cast<Http2Session*>(self);
  Stream* s = c.find(id);
  size_t kept = 0;
  if (s && !s->requestDone && !s->running) {
    std::string& body = s->request.body;
    // The inner min keeps the subtraction from wrapping. With a limit of 100 and 90 held, a chunk
    // of 25 keeps 10, marks the body too large and gives the other 15 back below.
    const size_t room = c.options_.maxBodyBytes - std::min(body.size(), c.options_.maxBodyBytes);
    if (length > room) s->request.bodyTooLarge = true;
    kept = std::min(length, room);
    body.append(reinterpret_cast<const char*>(data), kept);
    s->uncharged += kept;
    c.uncharged_ += kept;
  }
  // Bytes dropped cost no memory: their window reopens at once.
  if (length > kept) nghttp2_session_consume(session, id, length - kept);
  return 0;
}

// nghttp2 reports a frame once it has handed its bytes over (for mem_send, at the next call):
// an answer's last frame carries END_STREAM.
int Http2Session::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* session = static_cast<Http2Session*>(self);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Stream* s = session->find(frame->hd.stream_id);
  // Moved out of the stream, which can close right after this, while the work must wait for
  // written().
  if (s != nullptr && s->afterSend) session->answersSent_.push_back(std::move(s->afterSend));
  return 0;
}

int Http2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto& c = *static_cast<Http2Session*>(self);
  const auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  Stream& s = *it->second;
  c.letGo(s);
  if (s.uncharged > 0) {
    // Dropped with the stream; only the connection's window still counts them.
    nghttp2_session_consume_connection(c.session_, s.uncharged);
    c.uncharged_ -= s.uncharged;
  }
  c.streams_.erase(it);
  if (c.streams_.empty()) c.lastActivity_ = c.clock_.now();
  if (c.onDeadlineNearer) c.onDeadlineNearer();  // the idle time starts now
  return 0;
}

}  // namespace tavlin::net
