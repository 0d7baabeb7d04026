// A way to send one request to a local server: the library server's own transport, or the
// default one towards an existing Navidrome on 127.0.0.1:4533.
#pragma once

#include "net/http_client.h"

namespace tavlin::net {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and hands its answer to `reader` (or keeps the body, up to the reader's cap).
  virtual Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                           const ResponseReader& reader) = 0;
};

// Plain HTTP with the limits of a loopback peer: connect within 4 s, no compression, no proxy.
class DefaultTransport final : public Transport {
 public:
  Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                   const ResponseReader& reader) override {
    ClientOptions options;
    options.connectTimeout = std::chrono::seconds(4);
    options.connections = &connections_;
    options.reader = reader;
    return fetch(context, request, options);
  }

 private:
  ConnectionPool connections_;
};

}  // namespace tavlin::net
