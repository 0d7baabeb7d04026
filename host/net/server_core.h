// What the HTTP/1.1 and HTTP/2 connections of the server core share: the event loops, the worker
// threads, the quotas of requests and body bytes, and the start of a handler. Private to the
// server core.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "net/answer_budget.h"
#include "net/exchange.h"
#include "net/http_server.h"
#include "net/loop_executor.h"
#include "net/loop_handler.h"
#include "net/shared_quota.h"
#include "net/tls_stream.h"
#include "net/worker_pool.h"

namespace tavlin::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct EventLoop;

// One accepted connection, as the server sees it for closing and deadlines. Lives on the event
// loop thread only; `socket` is the lowest layer of whatever stream the connection speaks.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(LoopSocket& s) : socket(s), deadline(s.get_executor()) {}
  LoopSocket& socket;
  LoopTimer deadline;
  EventLoop* loop = nullptr;  // the one that serves it

  // Its loop's lifetime, the parent of its requests' contexts.
  const Context& requestParent() const;

  // Closes the socket when `when` passes, which ends whatever the connection waits for.
  void expireAt(LoopTimer::time_point when);
  void expireAfter(std::chrono::milliseconds after) { expireAt(LoopTimer::clock_type::now() + after); }
  void noDeadline();

 private:
  // Deadlines move with every request and every write, almost always later: the timer is only
  // re-armed when one comes earlier than its wake. A wake that finds the deadline moved on
  // sleeps again until it; one that finds none does nothing.
  void arm(LoopTimer::time_point when);
  LoopTimer::time_point due_ = LoopTimer::time_point::max();
  bool armed_ = false;
  uint64_t generation_ = 0;  // tells a stale wake (already queued when re-armed) from the current one
};

// Writes `buffers` whole. Every write that moves bytes starts the connection's send limit again:
// a client that reads slowly is never cut, one that stops reading is after `limit`.
template <class Stream, class Buffers>
Task<error_code> writeMoving(Connection& conn, Stream& stream, const Buffers& buffers, std::chrono::milliseconds limit) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  error_code result;
  while (boost::beast::buffer_bytes(rest) > 0) {
    conn.expireAfter(limit);
    auto [ec, n] = co_await stream.async_write_some(rest, tupled);
    if (ec) {
      result = ec;
      break;
    }
    rest.consume(n);
  }
  conn.noDeadline();
  co_return result;
}

// A handler running for one request: the loop waits on `signal`, which the handler's side
// cancels whenever it hands something over.
struct RunningRequest {
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<LoopTimer> signal;
  CancelableContext context;
};

// One event loop of the server: its thread runs `io`, which accepts on its own descriptor of the
// listening socket and serves the connections it accepted for their whole life.
struct EventLoop {
  explicit EventLoop(const Context& serverLifetime) : lifetime(withCancel(serverLifetime)) {}

  asio::io_context io{1};
  // After the context, so that it goes first: what it keeps (the music server's connections)
  // belongs to the loop. No coroutine uses it by then, since the loop ran out of work.
  std::unique_ptr<LoopHandler> handler;
  std::optional<LoopAcceptor> acceptor;
  std::unordered_set<Connection*> connections;  // on this loop's thread only
  // A child of the server's, parent of the contexts of this loop's requests: every request
  // subscribes to its parent and leaves it again, and a parent per loop keeps the loops from
  // taking turns at one lock for it.
  CancelableContext lifetime;
  // Connections given to this loop and not yet ended, counted by whichever loop accepted them.
  std::atomic<size_t> load = 0;
};

struct ServerCore {
  ServerCore(HttpServerOptions o, StreamHandler h);

  HttpServerOptions options;
  StreamHandler handler;
  // The quotas come before the loops: the coroutines a loop still holds when it is destroyed
  // leave their waits and give back what they hold. Exact over all loops.
  AnswerBudget answers{options.maxBufferedAnswerBytes};  // bytes of answers in memory
  SharedQuota requests{options.maxActiveRequests};  // one for each request with a handler
  SharedQuota bodies{options.maxBufferedBodyBytes};  // bytes of request bodies in memory
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::optional<asio::ssl::context> tls;
  // After the loops and quotas, so that it is destroyed first: a handler still running gives
  // its request's share back and posts to its loop while both are there.
  WorkerPool pool;
  CancelableContext lifetime;  // parent of the loops' lifetimes; ends on close()
  std::atomic<bool> closed = false;
  std::mutex closeMu;  // serve() against close(), and `acceptError`
  Error acceptError;
  bool served = false;

  // Runs the handler for `request` of `conn`: on a worker thread, at once on the connection's
  // loop when it never blocks, or as a coroutine on that loop when the loop's handler takes it.
  // Its answer arrives through the exchange, and `signal` (a new timer on the loop when none is
  // given) is cancelled on the loop at each hand-over. The caller has taken one of `requests`
  // and `bodyBytes` of `bodies`; both are given back when the handler returns. (An HTTP/1.1
  // connection runs a handler that belongs on its loop itself, writing the answer as it comes.)
  RunningRequest start(const Connection& conn, HttpRequest request, std::shared_ptr<LoopTimer> signal,
                       size_t bodyBytes);
  // The loop's handler, when it takes `request` of `conn`.
  LoopHandler* coroutineFor(const Connection& conn, const HttpRequest& request) const;
  // Whether the handler of `request` never blocks, so that it runs on the connection's loop: as a
  // coroutine of `coroutine` (the loop's handler, when it takes the request) or at once.
  bool runsOnLoop(const HttpRequest& request, const LoopHandler* coroutine) const;
  Task<void> serveOnLoop(LoopHandler& handler, std::shared_ptr<Exchange> exchange, HttpRequest request,
                                    size_t bodyBytes);

  Task<void> acceptLoop(EventLoop& loop);
  // Serves `socket`, just accepted by `accepting`, on the loop with the fewest connections
  // (`accepting` itself among equals).
  void dispatch(EventLoop& accepting, LoopSocket socket);
  Task<void> serveConnection(EventLoop& loop, LoopSocket socket);
  // Stops accepting on every loop and closes every connection; from any thread.
  void closeAll();
  void closeOnLoop(EventLoop& loop);
};

// HTTP/1.1 requests on one connection (a plain socket or TLS), one at a time.
template <class Stream>
Task<void> serveHttp1(ServerCore& core, Connection& conn, Stream& stream, const std::string& peerAddress,
                                 uint16_t peerPort);

// HTTP/2 on a TLS connection whose handshake chose "h2".
Task<void> serveHttp2(ServerCore& core, Connection& conn, TlsStream& stream,
                                 const std::string& peerAddress, uint16_t peerPort);

// The TLS settings of the core: minimum version, the per-connection certificate choice and the
// application protocols.
asio::ssl::context makeTlsContext(const TlsOptions& options);

// The protocol the handshake chose ("" for none), and whether this connection was only for
// its handshake.
std::string negotiatedProtocol(SSL* ssl);
bool handshakeOnly(SSL* ssl);

}  // namespace tavlin::net
