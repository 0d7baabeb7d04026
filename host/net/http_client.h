// The one outbound HTTP client (libcurl): time limits, size caps, redirect policy, pinned
// roots, local binding and cancellation through a Context. Proxies from the environment are
// never used: every peer of the host is a fixed, known address.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Keeps libcurl's handles between requests to one peer, and with them the open connections and
// TLS sessions: a request to a loopback Navidrome then costs no new handshake. Safe for
// concurrent use; each request holds its own handles while it runs.
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t keepIdle = 16);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Closes the connections that no request uses now.
  void closeIdle();

  // The handles of one request, taken by `fetch` and given back when it ends.
  struct Handles;
  std::unique_ptr<Handles> take();
  void give(std::unique_ptr<Handles> handles);

 private:
  const size_t keepIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

// What the caller does with an answer: keep its body (up to `maxBodyBytes`), or take it piece
// by piece as it arrives, after its status and headers.
struct ResponseReader {
  // Bytes of body taken; reading stops after one more and the response is marked truncated.
  size_t maxBodyBytes = std::numeric_limits<size_t>::max();
  // Called once with the final response's status and headers, before any of its body; returning
  // false ends the transfer as a failure.
  std::function<bool(int status, const Headers& headers)> onHead;
  // When set, the body is handed over chunk by chunk instead of being kept; returning false ends
  // the transfer as a failure.
  std::function<bool(std::string_view chunk)> onBody;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};         // the whole exchange; 0 means none
  std::chrono::milliseconds connectTimeout{0};  // 0 means libcurl's default
  std::chrono::milliseconds idleTimeout{0};     // no byte received for this long ends the exchange; 0: none
  std::chrono::milliseconds headTimeout{0};     // no complete answer head this long after the start
                                                // ends the exchange; 0: none
  size_t maxHeaderBytes = 0;  // a response head larger than this ends the exchange; 0: libcurl's own cap
  int maxRedirects = 0;  // 0: a redirect response is the final response
  bool httpsOnlyRedirects = false;
  std::string localInterface;               // bind the connection to this interface or address
  std::optional<std::string> pinnedRootPem;  // when set, the only trusted root
  // Without a pool every request opens and closes its own connection.
  ConnectionPool* connections = nullptr;
  // A kept connection idle for longer is closed instead of used again; 0 means libcurl's default.
  std::chrono::seconds connectionIdleLimit{0};
  // TCP keep-alive probes after this long without traffic, and as often after that; 0: none.
  std::chrono::seconds tcpKeepAlive{0};
  ResponseReader reader;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the reader took the body itself
  bool bodyTruncated = false;
};

Result<ClientResponse> fetch(const Context& context, const ClientRequest& request, const ClientOptions& options);

}  // namespace tavlin::net
