#include "net/http_server.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "net/request_parser.h"
#include "net/server_core.h"

namespace tavlin::net {

const Error ErrServerClosed = newError("http: Server closed");

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kHangUpWatchDelay = std::chrono::milliseconds(20);
constexpr auto kTlsCloseLimit = std::chrono::milliseconds(1000);
constexpr auto kLingerLimit = std::chrono::milliseconds(2000);
constexpr size_t kLingerBytes = 8 << 20;
constexpr size_t kReadChunk = 65536;  // what Beast asks the socket for at most in one read

bool isTransientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// The answer to a request refused before any handler saw it; the connection closes after it,
// since the rest of the stream can no longer be framed.
std::string refusal(int status) {
  std::string_view line;
  switch (status) {
    case 431: line = "431 Request Header Fields Too Large"; break;
    case 501: line = "501 Not Implemented"; break;
    default: line = "400 Bad Request"; break;
  }
  std::string out = "HTTP/1.1 ";
  out += line;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += line;
  return out;
}

// How an HTTP/1.1 answer's body is delimited on the wire.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kClose } kind = kNone;
  uint64_t remaining = 0;  // kLength: bytes still owed
};

// The head of an answer in HTTP/1.x form, and the framing it promises.
std::string serializeHead(const HttpResponse& head, unsigned version, bool headRequest, bool keepAlive, Framing& framing) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(head.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::optional<uint64_t> length;
  for (const auto& [name, value] : head.headers.all()) {
    if (hopByHop(name)) continue;
    if (equalFold(name, "content-length")) {
      if (length) continue;  // one framing only
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) continue;
      length = n;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  bool keep = keepAlive;
  if (headRequest || !bodyAllowed(head.status)) {
    framing = {.kind = Framing::kNone};
  } else if (length) {
    framing = {.kind = Framing::kLength, .remaining = *length};
  } else if (version >= 11) {
    framing = {.kind = Framing::kChunked};
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    framing = {.kind = Framing::kClose};
    keep = false;
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

void chunkSize(std::string& out, size_t n) {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
  out += "\r\n";
}

std::string_view bufferText(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// A line of the head that begins with white space continues the line before it.
bool foldsALine(std::string_view head) {
  return head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos;
}

// The raw socket under a stream.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.socket(); }

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Ends a connection's sending side: a TLS close_notify first (within a short limit), so that a
// client can tell the end from a cut.
template <class Stream>
asio::awaitable<void> endSending(Connection& conn, Stream& stream) {
  error_code ignored;
  if constexpr (kIsTls<Stream>) {
    conn.expireAfter(kTlsCloseLimit);
    co_await stream.async_shutdown(tupled);
    conn.noDeadline();
  }
  lowest(stream).shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread bytes (the rest of a body we refused) makes the kernel reset the
  // connection, and a reset can destroy the answer before the client reads it. So what the
  // client still sends is read and dropped, for a short while, until it closes its side.
  conn.expireAfter(kLingerLimit);
  std::array<char, 16384> sink;
  for (size_t drained = 0; drained < kLingerBytes;) {
    auto [ec, n] = co_await lowest(stream).async_read_some(asio::buffer(sink), tupled);
    if (ec) break;
    drained += n;
  }
  conn.noDeadline();
}

template <class Stream>
asio::awaitable<void> refuse(Connection& conn, Stream& stream, int status) {
  if (status == 0 || !conn.socket.is_open()) co_return;
  const std::string answer = refusal(status);
  co_await asio::async_write(stream, asio::buffer(answer), tupled);
  co_await endSending(conn, stream);
}

// Writes the answer of `running` as the handler hands it over. True when the connection can
// carry another request.
template <class Stream>
asio::awaitable<bool> writeAnswer(Connection& conn, Stream& stream, RunningRequest& running, unsigned version,
                                  bool headRequest, bool keepAlive, std::chrono::milliseconds sendTimeout) {
  Exchange& exchange = *running.exchange;
  std::optional<Framing> framing;
  bool keep = keepAlive;
  for (;;) {
    std::optional<Exchange::Piece> piece = exchange.take();
    if (!piece) {
      co_await running.signal->async_wait(tupled);
      if (!conn.socket.is_open()) {
        exchange.abandon();
        co_return false;
      }
      continue;
    }
    if (piece->end && piece->aborted && (!framing || framing->kind != Framing::kNone)) {
      // Whatever is on the wire stays unfinished: the client sees the connection cut.
      std::string_view bytes;
      if (framing && framing->kind == Framing::kChunked && !piece->bytes.empty()) {
        std::string chunk;
        chunkSize(chunk, piece->bytes.size());
        chunk += piece->bytes;
        chunk += "\r\n";
        co_await asio::async_write(stream, asio::buffer(chunk), tupled);
      } else if (framing && framing->kind != Framing::kChunked) {
        bytes = piece->bytes;
        if (framing->kind == Framing::kLength) bytes = bytes.substr(0, framing->remaining);
        co_await asio::async_write(stream, asio::buffer(bytes), tupled);
      }
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn.socket.close(ignored);
      co_return false;
    }
    std::string framingBytes;  // the head and the chunk header, before the piece's bytes
    if (piece->head) {
      framing.emplace();
      framingBytes = serializeHead(*piece->head, version, headRequest, keep, *framing);
      if (framing->kind == Framing::kClose) keep = false;
    }
    std::string_view bytes = piece->bytes;
    std::string_view trailer;
    switch (framing->kind) {
      case Framing::kNone:
        bytes = {};
        break;
      case Framing::kLength:
        if (bytes.size() > framing->remaining) {
          bytes = bytes.substr(0, framing->remaining);
          keep = false;  // the handler sent more than it announced
        }
        framing->remaining -= bytes.size();
        if (piece->end && framing->remaining > 0) keep = false;  // the client sees the cut
        break;
      case Framing::kChunked:
        if (!bytes.empty()) chunkSize(framingBytes, bytes.size());
        trailer = bytes.empty() ? std::string_view() : std::string_view("\r\n");
        if (piece->end) trailer = bytes.empty() ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n");
        break;
      case Framing::kClose:
        break;
    }
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(framingBytes), asio::buffer(bytes), asio::buffer(trailer)};
    if (const error_code ec = co_await writeMoving(conn, stream, buffers, sendTimeout)) {
      exchange.abandon();
      co_return false;
    }
    if (piece->end) {
      if (piece->afterSend) piece->afterSend();
      co_return keep;
    }
  }
}

// A client that hangs up while its request runs ends the request's context. Watching costs a
// reactor operation per request, so it starts only once a handler has run for a while: quick
// answers never need it. Over TLS the hang-up is a close_notify record, which is bytes on the
// socket like any request: OpenSSL looks at what came (without taking application data, which
// a later read still gets) and says whether it was the end.
struct HangUpWatch {
  HangUpWatch(Connection& c, std::function<void()> cancel, SSL* tls)
      : conn(c), delay(c.socket.get_executor()), cancel(std::move(cancel)), tls(tls) {
    delay.expires_after(kHangUpWatchDelay);
    delay.async_wait([this, alive = alive](error_code ec) {
      if (ec || !*alive || !conn.socket.is_open()) return;
      watching = true;
      watch();
    });
  }
  ~HangUpWatch() {
    *alive = false;
    delay.cancel();
    if (watching && conn.socket.is_open()) {
      error_code ignored;
      conn.socket.cancel(ignored);
    }
  }

  void watch() {
    conn.socket.async_wait(tcp::socket::wait_read, [this, alive = alive](error_code ec) {
      if (ec || !*alive) return;
      if (tls == nullptr) {
        char c;
        const ssize_t n = ::recv(conn.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
        return;
      }
      char c;
      size_t n = 0;
      ERR_clear_error();
      const int r = SSL_peek_ex(tls, &c, 1, &n);
      if (r == 1) return;  // the next request already: no hang-up, and nothing more to watch
      const int reason = SSL_get_error(tls, r);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return watch();  // part of a record
      cancel();  // close_notify, or a connection that broke
    });
  }

  Connection& conn;
  asio::steady_timer delay;
  const std::function<void()> cancel;
  SSL* const tls;  // none: plain TCP
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool watching = false;
};

// Keeps a connection in the server's set, where close() finds it, while it is served.
class Registration {
 public:
  Registration(ServerCore& core, Connection& conn) : core_(core), conn_(conn) { core_.connections.insert(&conn_); }
  ~Registration() {
    conn_.noDeadline();
    core_.connections.erase(&conn_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  ServerCore& core_;
  Connection& conn_;
};

// HTTP/1.1 requests on one connection, one at a time.
template <class Stream>
asio::awaitable<void> serveHttp1(ServerCore& core, Connection& conn, Stream& stream, const std::string& peerAddress,
                                 uint16_t peerPort) {
  const HttpServerOptions& options = core.options;
  // Bounded, so that bytes the parser cannot consume yet (a head, a trailer section that never
  // ends) cannot grow it: past the bound the read fails and the request is refused.
  beast::flat_buffer buffer(options.maxHeaderBytes + kReadChunk);
  bool first = true;
  for (;;) {
    if (core.closed) co_return;
    if (!first && buffer.size() == 0) {
      // An idle connection keeps no read buffer.
      buffer.shrink_to_fit();
      conn.expireAfter(options.idleTimeout);
      // Decrypted bytes may already wait inside the TLS layer, where the socket cannot see them.
      bool waiting = true;
      if constexpr (kIsTls<Stream>) waiting = !stream.pending();
      if (waiting) {
        auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, tupled);
        if (ec) co_return;
      }
    }
    const auto start = asio::steady_timer::clock_type::now();
    if (!first || !kIsTls<Stream>) conn.expireAt(start + options.readHeaderTimeout);
    first = false;

    // The whole head is read before it is parsed, so that obsolete line folding (RFC 9112
    // §5.2) can be refused outright: Beast would join the lines, and a field that two parsers
    // read differently is how requests are smuggled.
    size_t headEnd;
    while ((headEnd = bufferText(buffer).find("\r\n\r\n")) == std::string_view::npos &&
           buffer.size() <= options.maxHeaderBytes) {
      // Beast's growth rule: a connection that sends little keeps a small buffer.
      auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadChunk)), tupled);
      if (rec) co_return;
      buffer.commit(rn);
    }
    if (headEnd != std::string_view::npos && foldsALine(bufferText(buffer).substr(0, headEnd + 2))) {
      conn.noDeadline();
      co_await refuse(conn, stream, 400);
      co_return;
    }

    RequestParser parser({.maxHeaderBytes = options.maxHeaderBytes, .maxBodyBytes = options.maxBodyBytes});
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tupled);
    // A declared length over the limit already fails here; the request still gets an answer.
    bool bodyTooLarge = parser.bodyTooLarge(hec);
    if (hec && !bodyTooLarge) {
      conn.noDeadline();
      co_await refuse(conn, stream, parser.rejection(hec));
      co_return;
    }

    conn.expireAt(start + options.readTimeout);
    QuotaHold body;
    if (!parser.is_done() && !bodyTooLarge) {
      if (auto expect = parser.request().headers.get("Expect"); expect && beast::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), tupled);
        if (cec) co_return;
      }
      // The body's room is taken as its bytes come, before each read for as much as one read
      // can add: a client that announces a body and sends nothing holds no more than that.
      // Waiting for room is the server's delay, not the client's: the request's time stops.
      const size_t step = buffer.max_size();
      while (!parser.is_done()) {
        const size_t wanted = std::min(parser.request().body.size() + step, options.maxBodyBytes);
        if (wanted > body.amount()) {
          const size_t more = wanted - body.amount();
          const auto left = start + options.readTimeout - asio::steady_timer::clock_type::now();
          conn.noDeadline();
          if (!co_await core.bodies.acquire(more)) co_return;
          body.add(core.bodies, more);
          if (!conn.socket.is_open()) co_return;
          conn.expireAfter(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
        auto [bec, bn] = co_await http::async_read_some(stream, buffer, parser, tupled);
        if (parser.bodyTooLarge(bec)) {
          bodyTooLarge = true;
          break;
        }
        if (bec) {
          conn.noDeadline();
          co_await refuse(conn, stream, parser.rejection(bec));
          co_return;
        }
      }
      body.keepOnly(parser.request().body.size());
    }
    conn.noDeadline();

    // All requests taken: this connection reads nothing more until one ends.
    if (!co_await core.requests.acquire(1)) co_return;
    QuotaHold slot(core.requests, 1);
    if (!conn.socket.is_open()) co_return;

    HttpRequest request = std::move(parser.request());
    request.bodyTooLarge = bodyTooLarge;
    request.peerAddress = peerAddress;
    request.peerPort = peerPort;
    const bool headRequest = request.method == "HEAD";
    const bool keepAlive = !bodyTooLarge && parser.keep_alive();
    const unsigned version = parser.version();
    slot.handOver();
    RunningRequest running = core.start(std::move(request), nullptr, body.handOver());
    bool keep = false;
    {
      // Only possible when nothing further was sent, since pipelined bytes would hide the end
      // of the stream.
      std::optional<HangUpWatch> watch;
      // Decrypted bytes waiting inside OpenSSL are pipelined too.
      bool pipelined = buffer.size() > 0;
      SSL* tls = nullptr;
      if constexpr (kIsTls<Stream>) {
        pipelined = pipelined || stream.pending();
        tls = stream.native_handle();
      }
      if (!pipelined && !bodyTooLarge) watch.emplace(conn, running.context.cancel, tls);
      keep = co_await writeAnswer(conn, stream, running, version, headRequest, keepAlive, options.sendTimeout);
    }
    running.context.cancel();
    if (!conn.socket.is_open()) co_return;
    if (!keep || core.closed) {
      co_await endSending(conn, stream);
      co_return;
    }
  }
}

}  // namespace

bool hopByHop(std::string_view name) {
  for (const std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
                                   "trailer"}) {
    if (equalFold(name, h)) return true;
  }
  return false;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void Connection::expireAt(asio::steady_timer::time_point when) {
  deadline.expires_at(when);
  deadline.async_wait([weak = weak_from_this(), armed = ++generation](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->generation == armed) {
      error_code ignored;
      self->socket.close(ignored);
    }
  });
}

void Connection::noDeadline() {
  ++generation;
  deadline.cancel();
}

ServerCore::ServerCore(HttpServerOptions o, StreamHandler h)
    : options(std::move(o)), handler(std::move(h)), lifetime(withCancel(Context::background())) {
  if (options.tls) tls.emplace(makeTlsContext(*options.tls));
}

RunningRequest ServerCore::start(HttpRequest request, std::shared_ptr<asio::steady_timer> signal, size_t bodyBytes) {
  if (!signal) signal = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  auto exchange = std::make_shared<Exchange>(
      [this, weak = std::weak_ptr(signal)] {
        asio::post(io, [weak] {
          if (auto s = weak.lock()) s->cancel();
        });
      },
      &answers);
  CancelableContext context = withCancel(lifetime.context);
  request.context = context.context;
  pool.post([this, exchange, bodyBytes, request = std::move(request)]() mutable {
    try {
      handler(request, *exchange);
    } catch (...) {
      // As for a handler that returns without answering: finish() gives the 500.
    }
    exchange->finish();
    asio::post(io, [this, bodyBytes] {
      requests.release(1);
      bodies.release(bodyBytes);
    });
  });
  return {.exchange = std::move(exchange), .signal = std::move(signal), .context = std::move(context)};
}

asio::awaitable<void> ServerCore::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tupled);
    if (!ec) {
      backoff = std::chrono::milliseconds(5);
      // A response leaves in several writes (head, body pieces); with Nagle's algorithm a write
      // after a small one waits for the peer's delayed acknowledgement, some 40 ms on Linux.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Nothing a client sends may end the server: should anything still throw, only that
      // connection ends (its socket closes as the coroutine unwinds).
      asio::co_spawn(io, serveConnection(std::move(socket)), [](const std::exception_ptr&) {});
      continue;
    }
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (!isTransientAcceptError(ec)) {
      acceptError = newError("accept: " + ec.message());
      closeOnLoop();
      co_return;
    }
    // Out of descriptors or memory: wait a little instead of spinning, as Go's server does.
    asio::steady_timer pause(io, backoff);
    co_await pause.async_wait(tupled);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

asio::awaitable<void> ServerCore::serveConnection(tcp::socket socket) {
  // The peer never changes on a connection; asking the kernel once saves a call per request.
  std::string peerAddress;
  uint16_t peerPort = 0;
  {
    error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (!pec) {
      peerAddress = peer.address().to_string();
      peerPort = peer.port();
    }
  }
  if (!tls) {
    auto conn = std::make_shared<Connection>(socket);
    const Registration registered(*this, *conn);
    co_await serveHttp1(*this, *conn, socket, peerAddress, peerPort);
    co_return;
  }

  TlsStream stream(std::move(socket), tls->native_handle());
  auto conn = std::make_shared<Connection>(stream.socket());
  const Registration registered(*this, *conn);
  // The handshake counts towards the first request's header time.
  conn->expireAfter(options.readHeaderTimeout);
  auto [hec] = co_await stream.async_handshake(tupled);
  if (hec) co_return;
  if (handshakeOnly(stream.native_handle())) {
    conn->noDeadline();
    co_await endSending(*conn, stream);
    co_return;
  }
  if (negotiatedProtocol(stream.native_handle()) == "h2") {
    conn->noDeadline();
    co_await serveHttp2(*this, *conn, stream, peerAddress, peerPort);
    co_return;
  }
  co_await serveHttp1(*this, *conn, stream, peerAddress, peerPort);
}

void ServerCore::closeOnLoop() {
  closed = true;
  if (acceptor) {
    error_code ignored;
    acceptor->close(ignored);
  }
  for (Connection* c : connections) {
    error_code ignored;
    c->socket.close(ignored);
    c->deadline.cancel();
  }
  requests.close();
  bodies.close();
  answers.close();
}

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(HttpServerOptions options, StreamHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : HttpServer(std::move(options), StreamHandler([handler = std::move(handler)](HttpRequest& request, ResponseWriter& writer) {
                   writer.complete(handler(request));
                 })) {}

HttpServer::~HttpServer() {
  close();
  // Anything still queued (a serve() that never ran) is dropped with the loop.
}

Error HttpServer::serve(int listenFd) {
  {
    std::lock_guard lock(impl_->closeMu);
    if (impl_->closed || impl_->served) {
      ::close(listenFd);
      return ErrServerClosed;
    }
    impl_->served = true;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    error_code ec;
    impl_->acceptor.emplace(impl_->io);
    impl_->acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
    if (ec) {
      ::close(listenFd);
      return newError("listener: " + ec.message());
    }
  }
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->io.run();
  return impl_->acceptError ? impl_->acceptError : ErrServerClosed;
}

void HttpServer::close() {
  std::lock_guard lock(impl_->closeMu);
  impl_->lifetime.cancel();
  if (!impl_->served) {
    impl_->closed = true;
    return;
  }
  asio::post(impl_->io, [impl = impl_.get()] { impl->closeOnLoop(); });
}

}  // namespace tavlin::net
