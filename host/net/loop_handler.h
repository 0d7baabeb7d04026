// Handlers that run on their connection's event loop as coroutines: they wait (for the music
// server, for a slow client, for room in the server's memory) without holding a thread, so a
// forwarded call costs no hand-over to a worker and back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "net/http.h"
#include "net/loop_executor.h"

namespace tavlin::net {

// A ResponseWriter whose calls never wait: the handler asks for room before it hands over more.
class LoopWriter : public ResponseWriter {
 public:
  // Waits until the client has taken enough of what was handed over (a quarter megabyte at
  // most waits besides what is being sent) and `bytes` more fit in the answers' share of the
  // server's memory, which they then hold for the next body() or complete(). False when the
  // client is gone or the server closing: stop producing.
  virtual Task<bool> room(size_t bytes) = 0;
};

// One for each event loop, made on that loop and used on its thread only; it is destroyed
// before its loop, so whatever it keeps there (sockets, timers) may belong to the loop.
class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // Whether this request is served here; the others go to the server's worker threads.
  virtual bool takes(const HttpRequest& request) const = 0;
  // Answers `request` through `writer`. Whatever it did not send when it returns, the server
  // finishes, as for a StreamHandler.
  virtual Task<void> serve(HttpRequest& request, LoopWriter& writer) = 0;
};

using LoopHandlers = std::function<std::unique_ptr<LoopHandler>(const LoopExecutor& loop)>;

}  // namespace tavlin::net
