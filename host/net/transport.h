// A way to send one request to a local server: the library server's own transport, or the
// default one towards an existing Navidrome on 127.0.0.1:4533.
#pragma once

#include <optional>
#include <string>

#include "net/http_client.h"

namespace tavlin::net {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and hands its answer to `reader` (or keeps the body, up to the reader's cap).
  virtual Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                           const ResponseReader& reader) = 0;
};

// Plain HTTP (or HTTPS to a server whose root is pinned) with the limits of a loopback peer:
// connect within 4 s, TCP keep-alive every 30 s, the answer's head within 30 s, kept connections
// reused for 60 s, no compression, no proxy.
class DefaultTransport final : public Transport {
 public:
  DefaultTransport() : connections_(kKeepIdle) {}
  explicit DefaultTransport(std::string pinnedRootPem) : pinnedRootPem_(std::move(pinnedRootPem)), connections_(kKeepIdle) {}

  Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                   const ResponseReader& reader) override {
    ClientOptions options;
    options.connectTimeout = std::chrono::seconds(4);
    options.headTimeout = std::chrono::seconds(30);
    options.connectionIdleLimit = std::chrono::seconds(60);
    options.tcpKeepAlive = std::chrono::seconds(30);
    options.connections = &connections_;
    options.pinnedRootPem = pinnedRootPem_;
    options.reader = reader;
    return fetch(context, request, options);
  }

  // Closes the connections no request uses now.
  void closeIdle() { connections_.closeIdle(); }

 private:
  // A phone's HTTP/2 connection runs up to a hundred requests at once; each that found no kept
  // connection would pay a new one (a TLS handshake, for a music server we launched).
  static constexpr size_t kKeepIdle = 128;
  std::optional<std::string> pinnedRootPem_;
  ConnectionPool connections_;
};

}  // namespace tavlin::net
