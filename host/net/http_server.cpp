// The server's accepting, its connections' registration and deadlines, starting handlers, and
// closing.
#include "net/http_server.h"

#include <sched.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "net/answer_writer.h"
#include "net/loop_answer.h"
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

// The cores this process may run on (as taskset or a cgroup's cpuset allow), at least one.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Keeps a connection in its loop's set, where close() finds it, while it is served.
class Registration {
 public:
  Registration(EventLoop& loop, Connection& conn) : loop_(loop), conn_(conn) { loop_.connections.insert(&conn_); }
  ~Registration() {
    conn_.noDeadline();
    loop_.connections.erase(&conn_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  EventLoop& loop_;
  Connection& conn_;
};

}  // namespace

void Connection::expireAt(LoopTimer::time_point when) {
  due_ = when;
  if (!armed_ || deadline.expiry() > when) arm(when);
}

const Context& Connection::requestParent() const { return loop->lifetime.context; }

void Connection::noDeadline() { due_ = LoopTimer::time_point::max(); }

void Connection::arm(LoopTimer::time_point when) {
  armed_ = true;
  deadline.expires_at(when);
  deadline.async_wait([weak = weak_from_this(), armed = ++generation_](error_code ec) {
    auto self = weak.lock();
    if (!self || self->generation_ != armed) return;
    self->armed_ = false;
    if (ec || self->due_ == LoopTimer::time_point::max()) return;
    if (LoopTimer::clock_type::now() < self->due_) return self->arm(self->due_);
    error_code ignored;
    self->socket.close(ignored);
  });
}

ServerCore::ServerCore(HttpServerOptions o, StreamHandler h)
    : options(std::move(o)), handler(std::move(h)), lifetime(withCancel(Context::background())) {
  if (options.tls) tls.emplace(makeTlsContext(*options.tls));
  const size_t count = options.eventLoops > 0 ? options.eventLoops : usableCores();
  for (size_t i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<EventLoop>(lifetime.context));
    if (options.loopHandlers) loops.back()->handler = options.loopHandlers(loops.back()->io.get_executor());
  }
}

RunningRequest ServerCore::start(const Connection& conn, HttpRequest request, std::shared_ptr<LoopTimer> signal,
                                 size_t bodyBytes) {
  const LoopExecutor loop = conn.socket.get_executor();
  if (!signal) signal = std::make_shared<LoopTimer>(loop, LoopTimer::time_point::max());
  LoopHandler* const coroutine = coroutineFor(conn, request);
  const bool onLoop = runsOnLoop(request, coroutine);
  auto exchange = std::make_shared<Exchange>(
      [loop, weak = std::weak_ptr(signal)] {
        asio::post(loop, [weak] {
          if (auto s = weak.lock()) s->cancel();
        });
      },
      &answers, onLoop);
  CancelableContext context = withCancel(conn.requestParent());
  request.context = context.context;
  if (coroutine != nullptr) {
    asio::co_spawn(loop, serveOnLoop(*coroutine, exchange, std::move(request), bodyBytes), asio::detached);
    return {.exchange = std::move(exchange), .signal = std::move(signal), .context = std::move(context)};
  }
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
      requests.release(1);
      bodies.release(bodyBytes);
    });
  }
  return {.exchange = std::move(exchange), .signal = std::move(signal), .context = std::move(context)};
}

LoopHandler* ServerCore::coroutineFor(const Connection& conn, const HttpRequest& request) const {
  LoopHandler* const handler = conn.loop != nullptr ? conn.loop->handler.get() : nullptr;
  return handler != nullptr && handler->takes(request) ? handler : nullptr;
}

bool ServerCore::runsOnLoop(const HttpRequest& request, const LoopHandler* coroutine) const {
  return coroutine != nullptr || (options.answersOnLoop && options.answersOnLoop(request));
}

Task<void> ServerCore::serveOnLoop(LoopHandler& handler, std::shared_ptr<Exchange> exchange,
                                              HttpRequest request, size_t bodyBytes) {
  // Given back however the coroutine ends, its frame destroyed with the loop included.
  const QuotaHold slot(&requests, 1);
  const QuotaHold body(&bodies, bodyBytes);
  const LoopExecutor loop = co_await asio::this_coro::executor;
  {
    LoopAnswer writer(exchange, answers, loop);
    try {
      co_await handler.serve(request, writer);
    } catch (...) {
      // As for a handler that returns without answering: finish() gives the 500.
    }
  }
  exchange->finish();
}

Task<void> ServerCore::acceptLoop(EventLoop& loop) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor->async_accept(tupled);
    // A connection accepted just before the close reached this loop would miss its closing.
    if (closed) co_return;
    if (!ec) {
      backoff = std::chrono::milliseconds(5);
      // A response leaves in several writes (head, body pieces); with Nagle's algorithm a write
      // after a small one waits for the peer's delayed acknowledgement, some 40 ms on Linux.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      dispatch(loop, std::move(socket));
      continue;
    }
    if (!loop.acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (!isTransientAcceptError(ec)) {
      {
        std::lock_guard lock(closeMu);
        if (!acceptError) acceptError = newError("accept: " + ec.message());
      }
      closeAll();
      co_return;
    }
    // Out of descriptors or memory: wait a little instead of spinning, as Go's server does.
    LoopTimer pause(loop.io, backoff);
    co_await pause.async_wait(tupled);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

void ServerCore::dispatch(EventLoop& accepting, LoopSocket socket) {
  // Whichever loop is woken first accepts, and it may take a whole burst of connections before
  // the others wake: each goes to the loop that serves the fewest instead, so that the work a
  // connection brings (its requests run on its loop) is spread over the cores.
  EventLoop* target = &accepting;
  for (const auto& other : loops) {
    if (other->load < target->load) target = other.get();
  }
  ++target->load;
  // Nothing a client sends may end the server: should anything still throw, only that
  // connection ends (its socket closes as the coroutine unwinds).
  const auto ignoreFailure = [](const std::exception_ptr&) {};
  if (target == &accepting) {
    asio::co_spawn(accepting.io, serveConnection(accepting, std::move(socket)), ignoreFailure);
    return;
  }
  // A socket belongs to its loop: the descriptor moves, and the target makes its own socket.
  error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  UniqueFd fd(ec ? -1 : socket.release(ec));
  if (ec || !fd) {
    --target->load;
    return;
  }
  asio::post(target->io, [this, target, protocol, fd = std::move(fd), ignoreFailure]() mutable {
    // A close that reached this loop first would miss the connection.
    if (closed) {
      --target->load;
      return;
    }
    error_code assigned;
    LoopSocket moved(target->io);
    moved.assign(protocol, fd.get(), assigned);
    if (assigned) {
      --target->load;
      return;
    }
    fd.release();
    asio::co_spawn(target->io, serveConnection(*target, std::move(moved)), ignoreFailure);
  });
}

Task<void> ServerCore::serveConnection(EventLoop& loop, LoopSocket socket) {
  struct Leaving {
    EventLoop& loop;
    ~Leaving() { --loop.load; }
  } leaving{loop};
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
  const auto connectionOn = [&loop](LoopSocket& lowest) {
    auto conn = std::make_shared<Connection>(lowest);
    conn->loop = &loop;
    return conn;
  };
  if (!tls) {
    const auto conn = connectionOn(socket);
    const Registration registered(loop, *conn);
    co_await serveHttp1(*this, *conn, socket, peerAddress, peerPort);
    co_return;
  }

  TlsStream stream(std::move(socket), tls->native_handle());
  const auto conn = connectionOn(stream.socket());
  const Registration registered(loop, *conn);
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

void ServerCore::closeAll() {
  closed = true;
  requests.close();
  bodies.close();
  answers.close();
  for (auto& loop : loops) asio::post(loop->io, [this, loop = loop.get()] { closeOnLoop(*loop); });
}

void ServerCore::closeOnLoop(EventLoop& loop) {
  if (loop.acceptor) {
    error_code ignored;
    loop.acceptor->close(ignored);
  }
  for (Connection* c : loop.connections) {
    error_code ignored;
    c->socket.close(ignored);
    c->deadline.cancel();
  }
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
    const tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    // Each loop accepts on a descriptor of its own for the one listening socket: whichever loop
    // is free takes the next connection, and none of them is lost when the server closes (a
    // second socket on the port, as SO_REUSEPORT would make, would need binding again and
    // drops what waits in its queue when it closes).
    std::vector<int> fds{listenFd};
    while (fds.size() < impl_->loops.size()) {
      const int fd = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        const Error failed = newError(std::string("listener: ") + std::strerror(errno));
        for (const int f : fds) ::close(f);
        return failed;
      }
      fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      error_code ec;
      impl_->loops[i]->acceptor.emplace(impl_->loops[i]->io);
      impl_->loops[i]->acceptor->assign(protocol, fds[i], ec);
      if (ec) {
        // The acceptors made so far close their descriptors as they go.
        for (auto& loop : impl_->loops) loop->acceptor.reset();
        for (size_t j = i; j < fds.size(); ++j) ::close(fds[j]);
        return newError("listener: " + ec.message());
      }
    }
  }
  for (auto& loop : impl_->loops) asio::co_spawn(loop->io, impl_->acceptLoop(*loop), asio::detached);
  std::vector<std::jthread> others;
  for (size_t i = 1; i < impl_->loops.size(); ++i) others.emplace_back([loop = impl_->loops[i].get()] { loop->io.run(); });
  impl_->loops.front()->io.run();
  others.clear();
  std::lock_guard lock(impl_->closeMu);
  return impl_->acceptError ? impl_->acceptError : ErrServerClosed;
}

void HttpServer::close() {
  std::lock_guard lock(impl_->closeMu);
  impl_->lifetime.cancel();
  if (!impl_->served) {
    impl_->closed = true;
    return;
  }
  impl_->closeAll();
}

}  // namespace tavlin::net
