// The event-driven HTTP server core, plain or over TLS, HTTP/1.1 and (over TLS, when the client
// asks for "h2") HTTP/2. Accepting, handshakes, header and body limits, read and idle timeouts
// and keep-alive run on event loops (one per core) and cost no thread while a client is slow or
// idle; each parsed request runs its synchronous handler on a thread of its own (see WorkerPool),
// so a long request never delays another, unless it never blocks or its handler is a coroutine
// on the loop (see LoopHandler). Answers stream: the handler writes the head and then the body
// as it has it, and waits while the client is slower than it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"
#include "net/loop_handler.h"
#include "net/tls.h"

namespace tavlin::net {

// What serve() returns after close().
extern const Error ErrServerClosed;

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{4000};  // from the first byte of a request (or the
                                                      // connection, over TLS) to its end of headers
  std::chrono::milliseconds readTimeout{10000};       // from the first byte of a request to the end of its body
  std::chrono::milliseconds idleTimeout{30000};       // between requests on a kept-alive connection
  // How long an answer's bytes may wait without moving (a client that stopped reading, or an
  // HTTP/2 stream whose window stays shut) before the connection ends. A slow client that keeps
  // reading is never cut: each write that moves bytes starts the time again.
  std::chrono::milliseconds sendTimeout{60000};
  size_t maxHeaderBytes = 16384;  // the head, and separately the trailer section
  size_t maxBodyBytes = 1 << 20;  // a longer body is cut and the request marked bodyTooLarge
  // Requests with their handlers at once, over all connections. When they are all taken, the
  // connections stop reading further requests until one ends: memory stays bounded and the
  // clients wait in their own socket buffers instead of in ours.
  size_t maxActiveRequests = 4096;
  // Bytes of request bodies held in memory at once, over all connections: from the head that
  // announces a body until its handler returns. When they are all taken, a body is not read
  // until one is given back; an HTTP/2 stream's window stays closed meanwhile.
  size_t maxBufferedBodyBytes = size_t{64} << 20;
  // Bytes of answers held in memory at once, over all connections: from a handler's hand-over
  // until they are written to the client or, over HTTP/2, taken into a frame. When they are all
  // taken, handlers wait to hand over more, as they wait for a slow client: clients that keep
  // their windows shut hold no more than this between them (and each for the send limit).
  size_t maxBufferedAnswerBytes = size_t{64} << 20;
  // Event loops, each on a thread of its own, among which the connections are spread as they
  // are accepted; a connection stays on its loop. 0: one for each core the process may run on.
  // The limits above hold over all of them together.
  size_t eventLoops = 0;
  // Streams one HTTP/2 connection may run at once (its SETTINGS_MAX_CONCURRENT_STREAMS).
  uint32_t maxConcurrentStreams = 100;
  // Requests whose handler never blocks (it answers from memory, taking at most a short lock):
  // they are answered on the connection's event loop, without the hand-over to a worker thread
  // and back. Such a handler answers whole or streams what it already holds; it must not wait.
  std::function<bool(const HttpRequest&)> answersOnLoop;
  // Handlers that wait without blocking (see LoopHandler), one made for each event loop: the
  // requests one of them takes are served by it on their connection's loop, the others by the
  // StreamHandler. A request keeps its slot and its body's room until its handler returns.
  LoopHandlers loopHandlers;
  // The time HTTP/2's deadlines (header, request, idle and send limits) are kept on; tests
  // move a ManualClock instead of waiting.
  Clock* clock = &Clock::steady();
  std::optional<TlsOptions> tls;
};

// Answers `request` through `writer`. Whatever it did not send when it returns, the server
// finishes: no head yet gives 500, a body shorter than its Content-Length closes the connection.
using StreamHandler = std::function<void(HttpRequest& request, ResponseWriter& writer)>;
// Answers `request` whole.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, StreamHandler handler);
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();  // closes and waits for everything the server started
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on `listenFd`, a listening TCP socket whose ownership passes to the server, until
  // close() (then ErrServerClosed) or a permanent accept failure. Blocks; call it once.
  Error serve(int listenFd);

  // Stops accepting, closes every connection and ends the contexts of running requests.
  // Safe from any thread, also before serve().
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlin::net
