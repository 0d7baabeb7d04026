// The HTTP/1.1 request parser of the server core: Beast's message grammar, with this server's
// limits and framing rules applied as the bytes arrive. Everything it is fed may come from the
// internet, so no input can make it throw, grow without bound, or frame a body differently than
// a proxy in front of it would. Only the server core and the parser's fuzz target include this.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "net/http.h"

namespace tavlin::net {

struct RequestLimits {
  size_t maxHeaderBytes = 16384;  // the request head, and separately the trailer section
  size_t maxBodyBytes = 1 << 20;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestLimits limits);

  // The request as parsed so far: method, target and headers once the head is complete, the
  // body as it arrives. Trailer fields are read, limited and dropped.
  HttpRequest& request() { return request_; }
  unsigned version() const { return version_; }

  // When parsing failed: the status that answers the fault (400, 431, 501), 0 when the
  // parser's error was not a fault of the request (more input needed, end of stream).
  // `bodyTooLarge` is not a fault: that request is still served, marked.
  int rejection(const boost::system::error_code& ec) const;
  bool bodyTooLarge(const boost::system::error_code& ec) const;

 private:
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;
  int framingFault() const;

  RequestLimits limits_;
  HttpRequest request_;
  unsigned version_ = 11;
  bool inTrailer_ = false;
  size_t trailerBytes_ = 0;
  int hostFields_ = 0;
  bool hasContentLength_ = false;
  bool hasTransferEncoding_ = false;
  std::string transferEncoding_;  // every Transfer-Encoding value of the head, joined by commas
};

}  // namespace tavlin::net
