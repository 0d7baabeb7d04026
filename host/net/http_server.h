// The event-driven HTTP/1.1 server core. Accepting, header and body limits, read and idle
// timeouts and keep-alive run on one event loop and cost no thread while a client is slow or
// idle; each parsed request runs its synchronous handler on a thread of its own (see
// WorkerPool), so a long request never delays another.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "net/http.h"

namespace tavlin::net {

// What serve() returns after close().
extern const Error ErrServerClosed;

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout{4000};  // from the first byte of a request to its end of headers
  std::chrono::milliseconds readTimeout{10000};       // from the first byte of a request to the end of its body
  std::chrono::milliseconds idleTimeout{30000};       // between requests on a kept-alive connection
  size_t maxHeaderBytes = 16384;
  size_t maxBodyBytes = 1 << 20;  // a longer body is cut and the request marked bodyTooLarge
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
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
