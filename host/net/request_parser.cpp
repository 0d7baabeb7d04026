#include "net/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace tavlin::net {
namespace http = boost::beast::http;

namespace {

// A phone's request carries about this many; more only grow the list.
constexpr size_t kUsualFields = 12;

// Transfer-Encoding's codings in order, lower-cased, empty list elements skipped (RFC 9110
// §5.6.1 asks recipients to ignore them).
std::vector<std::string> codings(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = trimOWS(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) out.push_back(asciiLower(item));
  }
  return out;
}

}  // namespace

RequestParser::RequestParser(RequestLimits limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  body_limit(limits.maxBodyBytes);
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version, error_code&) {
  request_.headers.reserve(kUsualFields);
  request_.method = std::string(methodText);
  request_.target = std::string(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code& ec) {
  if (inTrailer_) {
    // Nothing reads trailers; they only have to stay as small as a head.
    trailerBytes_ += nameText.size() + value.size() + 4;
    if (trailerBytes_ > limits_.maxHeaderBytes) ec = http::error::header_limit;
    return;
  }
  if (name == field::host) ++hostFields_;
  if (name == field::content_length) hasContentLength_ = true;
  if (name == field::transfer_encoding) {
    hasTransferEncoding_ = true;
    if (!transferEncoding_.empty()) transferEncoding_ += ',';
    transferEncoding_.append(value.data(), value.size());
  }
  request_.headers.add(std::string(nameText), std::string(value));
}

// The framing rules of RFC 9112 §6.1 and §6.3 that Beast leaves open. A body whose length two
// parties could read differently is never read at all: it is how requests are smuggled.
int RequestParser::framingFault() const {
  if (hostFields_ > 1) return 400;  // RFC 9112 §3.2
  if (!hasTransferEncoding_) return 0;
  if (version_ < 11 || hasContentLength_) return 400;
  const std::vector<std::string> list = codings(transferEncoding_);
  if (list.empty() || list.back() != "chunked") return 400;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == "chunked") return 400;  // chunked applied twice
  }
  // Codings under the chunked one (gzip, deflate, ...) are valid HTTP that this server does
  // not decode.
  return list.size() > 1 ? 501 : 0;
}

void RequestParser::on_header_impl(error_code& ec) {
  if (framingFault() != 0) ec = http::error::bad_transfer_encoding;
  inTrailer_ = true;
}

// The body's memory is the server's to allocate, once it has room for it.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

int RequestParser::rejection(const error_code& ec) const {
  // Socket errors and a clean end before a new request are no fault of a request.
  if (!ec || ec.category() != http::make_error_code(http::error::need_more).category() ||
      ec == http::error::need_more || ec == http::error::end_of_stream) {
    return 0;
  }
  // A declared length over the limit stops Beast before the head's own checks ran.
  if (int fault = framingFault()) return fault;
  if (ec == http::error::body_limit) return 0;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  return 400;
}

bool RequestParser::bodyTooLarge(const error_code& ec) const {
  return ec == http::error::body_limit && framingFault() == 0;
}

}  // namespace tavlin::net
