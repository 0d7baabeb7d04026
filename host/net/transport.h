// A way to send one request to a local server: the library server's own transport, or the
// default one towards an existing Navidrome on 127.0.0.1:4533.
#pragma once

#include "net/http_client.h"

namespace tavlin::net {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request`, keeping at most `maxBodyBytes` of the answer's body (and noting more).
  virtual Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                           size_t maxBodyBytes) = 0;
};

// Plain HTTP with the limits of a loopback peer: connect within 4 s, no compression, no proxy.
class DefaultTransport final : public Transport {
 public:
  Result<ClientResponse> RoundTrip(const Context& context, const ClientRequest& request,
                                   size_t maxBodyBytes) override {
    ClientOptions options;
    options.connectTimeout = std::chrono::seconds(4);
    options.maxBodyBytes = maxBodyBytes;
    return fetch(context, request, options);
  }
};

}  // namespace tavlin::net
