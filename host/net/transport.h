// A way to send one request to a local server: the library server's own transport, or the
// default one towards an existing Navidrome on 127.0.0.1:4533.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace tavlin::net {

// Where a transport's requests go, for a client of its own on an event loop.
struct UpstreamPlace {
  std::string address = "127.0.0.1";  // an IP address
  uint16_t port = 4533;
  std::optional<std::string> pinnedRootPem;  // TLS with this as the only root; plain without
  std::string pathPrefix;  // put before every request's path (a server under a base path)
  std::chrono::milliseconds connectTimeout{4000};
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and hands its answer to `reader` (or keeps the body, up to the reader's cap).
  virtual Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                           const ResponseReader& reader) = 0;
  // Where the requests go, the same for the transport's whole life; and whether one may go
  // now, which a RoundTrip checks first and a client elsewhere must ask (the error is the one
  // a RoundTrip would fail with). Both are quick and safe from any thread.
  virtual UpstreamPlace place() const = 0;
  virtual Error ready() const { return Error(); }
};

// Plain HTTP (or HTTPS to a server whose root is pinned) with the limits of a loopback peer:
// connect within 4 s, TCP keep-alive every 30 s, the answer's head within 30 s, kept connections
// reused for 60 s, no compression, no proxy. Requests go where their URL says; place() says
// where the owner's URLs point (by default an existing Navidrome on 127.0.0.1:4533).
class DefaultTransport final : public Transport {
 public:
  DefaultTransport() : connections_(kKeepIdle) {}
  explicit DefaultTransport(UpstreamPlace place) : place_(std::move(place)), connections_(kKeepIdle) {}

  Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                   const ResponseReader& reader) override {
    ClientOptions options;
    options.connectTimeout = std::chrono::seconds(4);
    options.headTimeout = std::chrono::seconds(30);
    options.connectionIdleLimit = std::chrono::seconds(60);
    options.tcpKeepAlive = std::chrono::seconds(30);
    options.connections = &connections_;
    options.pinnedRootPem = place_.pinnedRootPem;
    options.reader = reader;
    return fetch(context, request, options);
  }

  UpstreamPlace place() const override { return place_; }

  // Closes the connections no request uses now.
  void closeIdle() { connections_.closeIdle(); }

 private:
  // A phone's HTTP/2 connection runs up to a hundred requests at once; each that found no kept
  // connection would pay a new one (a TLS handshake, for a music server we launched).
  static constexpr size_t kKeepIdle = 128;
  UpstreamPlace place_;
  ConnectionPool connections_;
};

}  // namespace tavlin::net
