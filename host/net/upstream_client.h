// A client on one event loop for the music server behind the origin: Beast's parser on the
// loop's own sockets, plain or TLS with one pinned root, connections kept between calls. A call
// is a coroutine on the loop, so it holds no thread while the music server thinks or the phone
// reads slowly: the body comes piece by piece, and the next piece is read only when the consumer
// has taken the last. Used on its loop's thread only.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/loop_executor.h"

namespace tavlin::net {

struct UpstreamOptions {
  std::string address = "127.0.0.1";  // an IP address: nothing is looked up
  uint16_t port = 0;
  std::string pathPrefix;  // put before every request's path (a server under a base path)
  // TLS with this certificate as the only root, the address checked against it; plain without.
  std::optional<std::string> pinnedRootPem;
  std::chrono::milliseconds connectTimeout{4000};  // the TCP connection and the TLS handshake
  std::chrono::milliseconds headTimeout{30000};    // from sending the request to the answer's end of head
  std::chrono::milliseconds keepIdle{60000};       // a kept connection unused this long is not used again
  // Kept connections past which those unused for a second are closed (all of them are kept
  // while the calls in flight still take them as fast as they are given back).
  size_t maxIdle = 128;
  size_t maxHeaderBytes = 65536;                   // of the answer's head
  // The time a kept connection's idleness is measured on; tests move a ManualClock.
  Clock* clock = &Clock::steady();
};

struct UpstreamRequest {
  std::string method;
  std::string target;  // origin-form: path and query
  Headers headers;     // besides Host (the address and port) and, with a body, Content-Length
  std::string body;
};

// What a call does with the answer as it comes.
struct UpstreamReader {
  // The final head (interim 1xx answers are skipped); false: the answer is not wanted, the call
  // ends with an error and the connection is not kept.
  std::function<bool(int status, Headers headers)> onHead;
  // A piece of the body; the call reads on once the awaitable gives true (its consumer may wait
  // for room first), and ends with an error on false.
  std::function<Task<bool>(std::string_view piece)> onBody;
};

// How a handler on an event loop calls the music server: the client below, or a stand-in.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // Sends `request` and hands the answer to `reader`; success once the whole answer was taken.
  virtual Task<Error> call(const Context& context, const UpstreamRequest& request,
                                             const UpstreamReader& reader) = 0;
};

class UpstreamClient final : public Upstream {
 public:
  UpstreamClient(LoopExecutor loop, UpstreamOptions options);
  ~UpstreamClient() override;
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // A kept connection that the music server had closed meanwhile is replaced and the request
  // sent again, as long as no byte of an answer came. The context's end closes the connection.
  Task<Error> call(const Context& context, const UpstreamRequest& request,
                                     const UpstreamReader& reader) override;

  size_t keptConnections() const { return idle_.size(); }

 private:
  struct Kept;
  struct Outcome;
  std::unique_ptr<Kept> takeKept();
  void keep(std::unique_ptr<Kept> kept);
  Task<Result<std::unique_ptr<Kept>>> connect(const Context& context);
  template <class Stream>
  Task<Outcome> exchange(Stream& stream, Kept& kept, const Context& context,
                                           const UpstreamRequest& request, const UpstreamReader& reader);

  LoopExecutor loop_;
  const UpstreamOptions options_;
  const std::string hostHeader_;  // the address and port, as every request names them
  struct TlsSettings;
  std::unique_ptr<TlsSettings> tls_;
  std::vector<std::unique_ptr<Kept>> idle_;  // the most recently used last
};

}  // namespace tavlin::net
