#include "net/http_server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "net/request_parser.h"
#include "net/worker_pool.h"

namespace tavlin::net {

const Error ErrServerClosed = newError("http: Server closed");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kHangUpWatchDelay = std::chrono::milliseconds(20);
constexpr size_t kReadChunk = 65536;  // what Beast asks the socket for at most in one read

// One accepted connection. Lives on the event loop thread only.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s)
      : socket(std::move(s)), deadline(socket.get_executor()), watchDelay(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  asio::steady_timer watchDelay;  // when a running request starts watching for the client's hang-up
  bool inFlight = false;          // a request of this connection is with its handler
  bool watching = false;          // ...and the socket is watched for the client's hang-up
  uint64_t generation = 0;  // tells a stale expiry (already queued when re-armed) from the current one

  // Closes the socket when `when` passes, which ends the pending read.
  void expireAt(asio::steady_timer::time_point when) {
    deadline.expires_at(when);
    deadline.async_wait([weak = weak_from_this(), armed = ++generation](error_code ec) {
      auto self = weak.lock();
      if (!ec && self && self->generation == armed) {
        error_code ignored;
        self->socket.close(ignored);
      }
    });
  }
  void noDeadline() {
    ++generation;
    deadline.cancel();
  }
};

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

asio::awaitable<void> refuse(Connection& conn, int status) {
  if (status == 0 || !conn.socket.is_open()) co_return;
  const std::string answer = refusal(status);
  co_await asio::async_write(conn.socket, asio::buffer(answer), tupled);
  error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct HttpServer::Impl {
  Impl(HttpServerOptions o, HttpHandler h)
      : options(o), handler(std::move(h)), lifetime(withCancel(Context::background())) {}

  HttpServerOptions options;
  HttpHandler handler;
  asio::io_context io{1};
  WorkerPool pool;
  CancelableContext lifetime;  // parent of every request context; ends on close()
  std::optional<tcp::acceptor> acceptor;
  std::unordered_set<Connection*> connections;
  Error acceptError;
  std::mutex closeMu;
  bool closed = false;
  bool served = false;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(tcp::socket socket);
  asio::awaitable<HttpResponse> dispatch(HttpRequest request);
  void closeOnLoop();
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(tupled);
    if (!ec) {
      backoff = std::chrono::milliseconds(5);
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

asio::awaitable<HttpResponse> HttpServer::Impl::dispatch(HttpRequest request) {
  // The handler runs on a worker; the event loop waits on a timer that the worker's answer
  // cancels, so nothing else is blocked meanwhile.
  asio::steady_timer answered(io, asio::steady_timer::time_point::max());
  std::optional<HttpResponse> response;
  pool.post([this, &answered, &response, request = std::move(request)]() {
    HttpResponse r;
    try {
      r = handler(request);
    } catch (...) {
      r = textResponse(500, "Internal Server Error");
    }
    asio::post(io, [&answered, &response, r = std::move(r)]() mutable {
      response = std::move(r);
      answered.cancel();
    });
  });
  while (!response) co_await answered.async_wait(tupled);
  co_return std::move(*response);
}

asio::awaitable<void> HttpServer::Impl::serveConnection(tcp::socket socket) {
  auto shared = std::make_shared<Connection>(std::move(socket));
  Connection& conn = *shared;
  connections.insert(&conn);
  struct Unregister {
    Impl* impl;
    Connection* conn;
    ~Unregister() {
      conn->noDeadline();
      conn->watchDelay.cancel();
      impl->connections.erase(conn);
    }
  } unregister{this, &conn};

  // The peer never changes on a connection; asking the kernel once saves a call per request.
  std::string peerAddress;
  uint16_t peerPort = 0;
  {
    error_code pec;
    const tcp::endpoint peer = conn.socket.remote_endpoint(pec);
    if (!pec) {
      peerAddress = peer.address().to_string();
      peerPort = peer.port();
    }
  }

  // Bounded, so that bytes the parser cannot consume yet (a head, a trailer section that never
  // ends) cannot grow it: past the bound the read fails and the request is refused.
  beast::flat_buffer buffer(options.maxHeaderBytes + kReadChunk);
  bool first = true;
  for (;;) {
    if (closed) co_return;
    if (!first && buffer.size() == 0) {
      conn.expireAt(asio::steady_timer::clock_type::now() + options.idleTimeout);
      auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, tupled);
      if (ec) co_return;
    }
    first = false;
    const auto start = asio::steady_timer::clock_type::now();
    conn.expireAt(start + options.readHeaderTimeout);

    RequestParser parser({.maxHeaderBytes = options.maxHeaderBytes, .maxBodyBytes = options.maxBodyBytes});
    auto [hec, hn] = co_await http::async_read_header(conn.socket, buffer, parser, tupled);
    // A declared length over the limit already fails here; the request still gets an answer.
    bool bodyTooLarge = parser.bodyTooLarge(hec);
    if (hec && !bodyTooLarge) {
      conn.noDeadline();
      co_await refuse(conn, parser.rejection(hec));
      co_return;
    }

    conn.expireAt(start + options.readTimeout);
    if (!parser.is_done() && !bodyTooLarge) {
      if (auto expect = parser.request().headers.get("Expect"); expect && beast::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), tupled);
        if (cec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(conn.socket, buffer, parser, tupled);
      if (parser.bodyTooLarge(bec)) {
        bodyTooLarge = true;
      } else if (bec) {
        conn.noDeadline();
        co_await refuse(conn, parser.rejection(bec));
        co_return;
      }
    }
    conn.noDeadline();

    HttpRequest request = std::move(parser.request());
    request.bodyTooLarge = bodyTooLarge;
    request.peerAddress = peerAddress;
    request.peerPort = peerPort;
    CancelableContext requestContext = withCancel(lifetime.context);
    request.context = requestContext.context;

    // A client that hangs up while its request runs ends the request's context. Watching costs
    // a reactor operation per request, so it starts only once a handler has run for a while:
    // quick answers never need it. Only possible when nothing further was sent, since pipelined
    // bytes would hide the end of the stream.
    const bool watchHangUp = buffer.size() == 0 && !bodyTooLarge;
    conn.inFlight = true;
    if (watchHangUp) {
      conn.watchDelay.expires_after(kHangUpWatchDelay);
      conn.watchDelay.async_wait([weak = shared->weak_from_this(), cancel = requestContext.cancel](error_code ec) {
        auto self = weak.lock();
        // A completion queued just before the answer arrived finds the request gone.
        if (ec || !self || !self->inFlight || !self->socket.is_open()) return;
        self->watching = true;
        self->socket.async_wait(tcp::socket::wait_read,
                               [fd = self->socket.native_handle(), cancel](error_code wec) {
                                 if (wec) return;
                                 char c;
                                 const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                                 if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
                               });
      });
    }
    const bool keepAlive = !bodyTooLarge && parser.keep_alive();
    const unsigned version = parser.version();
    HttpResponse answer = co_await dispatch(std::move(request));
    requestContext.cancel();
    conn.inFlight = false;
    conn.watchDelay.cancel();
    if (conn.watching && conn.socket.is_open()) {
      error_code ignored;
      conn.socket.cancel(ignored);
    }
    conn.watching = false;
    if (!conn.socket.is_open()) co_return;

    http::response<http::string_body> response;
    response.version(version);
    response.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers.all()) response.insert(name, value);
    const bool bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    if (bodyAllowed) {
      response.body() = std::move(answer.body);
      response.content_length(response.body().size());
    }
    const bool keep = keepAlive && !closed;
    response.keep_alive(keep);
    auto [wec, wn] = co_await http::async_write(conn.socket, response, tupled);
    if (answer.afterSend) answer.afterSend();
    if (wec || !keep) {
      error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

void HttpServer::Impl::closeOnLoop() {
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
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}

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
