// Plain HTTP message types shared by the server core, its handlers and the client. No Asio or
// Beast here, so that handlers compile quickly and stay independent of the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tavlin::net {

class Headers {
 public:
  // The first value of `name` (compared without regard to letter case).
  std::optional<std::string> get(std::string_view name) const;
  // The same without a copy, for a value only looked at: valid while the fields stay unchanged.
  std::optional<std::string_view> find(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // Room for `count` fields at once, for a parser that is about to add them one by one.
  void reserve(size_t count) { fields_.reserve(count); }

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  // What the fields take in a head, as "Name: value\r\n" lines.
  size_t lineBytes() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;
  std::string target;  // the request target exactly as sent
  Headers headers;
  std::string body;
  // The body was longer than the server's limit and was cut there; the connection is closed
  // after the answer.
  bool bodyTooLarge = false;
  std::string peerAddress;  // IP text of the peer
  uint16_t peerPort = 0;
  // Ends when the client goes away or the server closes.
  Context context = Context::background();
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Runs once the response has been handed to the client (for work that must follow the
  // answer, such as ending the process after a quit request).
  std::function<void()> afterSend;
};

// How a handler answers as the answer arrives: the head first, then the body piece by piece.
// Each call hands its bytes to the connection and returns while at most one earlier piece is
// still being sent, so a fast producer waits for a slow client instead of piling up memory.
// False means the client is gone (or the server closing): stop producing.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Status and headers, once, before any body. A Content-Length among them frames the body;
  // without one the connection chooses (chunked, or the end of an HTTP/2 stream).
  virtual bool head(int status, Headers headers) = 0;
  virtual bool body(std::string_view bytes) = 0;
  // The whole answer in one hand-over (head, body and end), framed by the body's length; its
  // afterSend runs once it is out.
  virtual void complete(HttpResponse response) = 0;
  // The answer broke off (its source failed mid-way): the client must see a cut, never an end,
  // so the connection (HTTP/1.1) or the stream (HTTP/2) is reset.
  virtual void abort() = 0;
};

// A plain-text response; the body is `text` followed by a newline, as Go's http.Error does.
HttpResponse textResponse(int status, std::string_view text);

}  // namespace tavlin::net
