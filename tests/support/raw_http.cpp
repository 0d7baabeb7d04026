/*
 * Sends HTTP/1.1 requests as exact bytes over a blocking loopback socket and parses the replies
 * out of a buffer. takeResponse does the parsing and asks its callback for more bytes;
 * RawConnection supplies a callback that polls and receives until a deadline. Bytes beyond one
 * response stay in the connection's buffer, so the next read starts with them.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavlin::testing {

std::optional<HttpResponseText> takeResponse(std::string& buffer, const std::function<bool()>& fill) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpResponseText r;
  const std::string head = buffer.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, so a shorter line than 12
  // holds none.
  if (statusLine.size() < 12) return std::nullopt;
  r.status = std::stoi(statusLine.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header line has no line end of its own, since the head was cut before the blank
    // line; it runs to the end of the head.
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // A value of nothing but spaces becomes empty: the search gives npos and the erase takes the
    // whole string.
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    r.headers[name] = value;
  }
  buffer.erase(0, end + 4);
  // Without a Content-Length the body is empty, and what follows the head stays in the buffer.
  const size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (buffer.size() < length) {
    if (!fill()) return std::nullopt;
  }
  r.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return r;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // -1 makes connected() false and keeps the destructor from closing the descriptor twice.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<RawConnection::Response> RawConnection::read(std::chrono::milliseconds timeout) {
  // One deadline covers the whole response, so a server that trickles bytes cannot stretch the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fill = [&]() -> bool {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  };
  return takeResponse(buffer_, fill);
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream and a reset both count as closed; data that arrives first is thrown away.
    if (n <= 0) return true;
  }
}

std::optional<RawConnection::Response> httpExchange(int port, const std::string& request) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read();
}

std::string requestText(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // A POST without a body still says Content-Length: 0.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

}  // namespace tavlin::testing
