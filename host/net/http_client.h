// The one outbound HTTP client (libcurl): time limits, size caps, redirect policy, pinned
// roots, local binding and cancellation through a Context. Proxies from the environment are
// never used: every peer of the host is a fixed, known address.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "base/context.h"
#include "net/http.h"

namespace tavlin::net {

// The client's time limit ran out (a context deadline reports the context's own error instead).
extern const Error ErrClientTimeout;

// A transfer that failed, with libcurl's reason.
class TransferError final : public ErrorValue {
 public:
  TransferError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  int code() const { return code_; }
  // The peer's certificate was not trusted or the TLS handshake failed.
  bool certificateFailure() const;

 private:
  int code_;
  std::string text_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};         // the whole exchange; 0 means none
  std::chrono::milliseconds connectTimeout{0};  // 0 means libcurl's default
  std::chrono::milliseconds idleTimeout{0};     // no byte for this long ends the exchange; 0 means none
  // Bytes of body kept; reading stops after one more and the response is marked truncated.
  size_t maxBodyBytes = std::numeric_limits<size_t>::max();
  int maxRedirects = 0;  // 0: a redirect response is the final response
  bool httpsOnlyRedirects = false;
  std::string localInterface;               // bind the connection to this interface or address
  std::optional<std::string> pinnedRootPem;  // when set, the only trusted root
  bool reuseConnection = false;
  // When set, the body is handed over chunk by chunk instead of being kept (maxBodyBytes still
  // applies); returning false ends the transfer as a failure.
  std::function<bool(std::string_view)> onBody;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool bodyTruncated = false;
};

Result<ClientResponse> fetch(const Context& context, const ClientRequest& request, const ClientOptions& options);

}  // namespace tavlin::net
