// Exact bytes over a loopback socket, so tests control Host headers, targets and timing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavlin::testing {

// One HTTP/1.1 response as a test reads it.
struct HttpResponseText {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Takes one response (head and a Content-Length body) from the front of `buffer`, calling
// `fill` whenever more bytes are needed; none when `fill` gives up first.
std::optional<HttpResponseText> takeResponse(std::string& buffer, const std::function<bool()>& fill);

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one response (headers and a Content-Length body) within `timeout`; none on
  // timeout or when the server closed first.
  using Response = HttpResponseText;
  std::optional<Response> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Whether the server closed the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<RawConnection::Response> httpExchange(int port, const std::string& request);

// A request text with the given parts and a Content-Length when there is a body.
std::string requestText(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body = "");

}  // namespace tavlin::testing
