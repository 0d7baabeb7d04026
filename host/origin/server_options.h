// The limits of the public listener: what any client from the internet gets at most.
#pragma once

#include "net/http_server.h"

namespace tavlin::origin {

inline constexpr size_t kMaxRequestBody = 1048576;

// Headers within 5 s (of the connection, over TLS, for the first request), the whole request
// within 20 s, idle connections closed after 45 s, heads and trailers of at most 32768 bytes,
// bodies of at most 1 MiB; no write timeout, since a song may take minutes to reach a phone.
inline net::HttpServerOptions publicServerOptions(net::TlsOptions tls) {
  net::HttpServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(5);
  options.readTimeout = std::chrono::seconds(20);
  options.idleTimeout = std::chrono::seconds(45);
  options.maxHeaderBytes = 32768;
  options.maxBodyBytes = kMaxRequestBody;
  options.tls = std::move(tls);
  return options;
}

}  // namespace tavlin::origin
