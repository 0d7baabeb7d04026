// The server's accepting, its connections' registration and deadlines, starting handlers, and
// closing.
#include "net/http_server.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/answer_writer.h"
#include "net/server_core.h"

namespace tavlin::net {

const Error ErrServerClosed = newError("http: Server closed");

namespace {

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

}  // namespace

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
  const bool onLoop = options.answersOnLoop && options.answersOnLoop(request);
  auto exchange = std::make_shared<Exchange>(
      [this, weak = std::weak_ptr(signal)] {
        asio::post(io, [weak] {
          if (auto s = weak.lock()) s->cancel();
        });
      },
      &answers, onLoop);
  CancelableContext context = withCancel(lifetime.context);
  request.context = context.context;
  auto run = [this, exchange, request = std::move(request)]() mutable {
    try {
      handler(request, *exchange);
    } catch (...) {
      // As for a handler that returns without answering: finish() gives the 500.
    }
    exchange->finish();
  };
  if (onLoop) {
    // Its answer is all there when the connection first looks, which it does next.
    run();
    requests.release(1);
    bodies.release(bodyBytes);
  } else {
    pool.post([this, run = std::move(run), bodyBytes]() mutable {
      run();
      asio::post(io, [this, bodyBytes] {
        requests.release(1);
        bodies.release(bodyBytes);
      });
    });
  }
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
