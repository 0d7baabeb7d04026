// Feeds arbitrary bytes, cut into arbitrary pieces, to the server core's request parser as the
// server does: requests one after another on one stream, the unparsed rest bounded as the
// server's read buffer is. Nothing may throw, crash, or break the parser's promises.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/request_parser.h"

namespace {

constexpr size_t kMaxHeaderBytes = 16384;  // the host's control server
constexpr size_t kMaxBodyBytes = 65536;
constexpr size_t kBufferBound = kMaxHeaderBytes + 65536;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream arrives: in pieces of 1 to 256 bytes, or all at once.
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string pending;
  while (true) {
    tavlin::net::RequestParser parser({.maxHeaderBytes = kMaxHeaderBytes, .maxBodyBytes = kMaxBodyBytes});
    parser.eager(true);
    boost::system::error_code ec;
    bool ended = false;
    while (!parser.is_done()) {
      if (pending.empty() || ec == boost::beast::http::error::need_more) {
        if (input.empty()) {
          ended = true;
          break;
        }
        const size_t n = std::min(piece, input.size());
        pending.append(input.substr(0, n));
        input.remove_prefix(n);
        if (pending.size() > kBufferBound) return 0;  // the server refuses here (431)
      }
      ec = {};
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      check(used <= pending.size());
      pending.erase(0, used);
      if (ec && ec != boost::beast::http::error::need_more) break;
    }
    if (ended) {
      parser.put_eof(ec);
      return 0;
    }
    const int rejection = parser.rejection(ec);
    check(rejection == 0 || rejection == 400 || rejection == 431 || rejection == 501);
    if (ec && ec != boost::beast::http::error::need_more) {
      if (!parser.bodyTooLarge(ec)) check(rejection != 0);
      return 0;  // the server answers and closes the connection
    }
    const tavlin::net::HttpRequest& request = parser.request();
    check(request.body.size() <= kMaxBodyBytes);
    check(!request.method.empty());
    size_t hosts = 0;
    for (const auto& [name, value] : request.headers.all()) hosts += name.size() == 4 && strncasecmp(name.c_str(), "host", 4) == 0;
    check(hosts <= 1);
    if (!parser.keep_alive()) return 0;
  }
}
