/*
 * Turns answers into HTTP/1.x bytes. serializeHead() picks how the body is delimited and records
 * it in a Framing, which framePiece() then applies to each piece and, for a known length, counts
 * down. So the head comes first, and the same Framing goes with every piece of that answer.
 */
#include "net/answer_framing.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace tavlin::net {

namespace http = boost::beast::http;

bool hopByHop(std::string_view name) {
  for (const std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
                                   "trailer"}) {
    if (equalFold(name, h)) return true;
  }
  return false;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string serializeHead(const HttpResponse& head, unsigned version, bool headRequest, bool keepAlive, Framing& framing) {
  // One allocation for the whole head: the status line and the framing fields fit in the slack.
  std::string out;
  out.reserve(96 + head.headers.lineBytes());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(head.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::optional<uint64_t> length;
  for (const auto& [name, value] : head.headers.all()) {
    if (hopByHop(name)) continue;
    if (equalFold(name, "content-length")) {
      // A repeated length is dropped even if it differs; the first valid one counts.
      if (length) continue;  // one framing only
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits: "12x" parses as 12 but stops early, so the field is left
      // out and the body framed another way.
      if (ec != std::errc() || end != value.data() + value.size()) continue;
      length = n;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  bool keep = keepAlive;
  // Tested before the length: an answer to HEAD may announce 500 bytes, yet none follow and none
  // are owed.
  if (headRequest || !bodyAllowed(head.status)) {
    framing = {.kind = Framing::kNone};
  } else if (length) {
    framing = {.kind = Framing::kLength, .remaining = *length};
  } else if (version >= 11) {
    framing = {.kind = Framing::kChunked};
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // HTTP/1.0 knows no chunks, so without a length only closing the connection marks the end of
    // the body.
    framing = {.kind = Framing::kClose};
    keep = false;
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    // HTTP/1.0 closes by default, so staying open must be said; HTTP/1.1 stays open unless told
    // otherwise.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

void chunkSize(std::string& out, size_t n) {
  char digits[20];
  // In hexadecimal, as chunked coding demands: 300 gives "12c".
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
  out += "\r\n";
}

// The views returned point into `bytes` or at literals, so the caller keeps `bytes` alive until
// they are written.
FramedPiece framePiece(Framing& framing, std::string_view bytes, bool end, std::string& prefix, bool& keep) {
  FramedPiece out{.bytes = bytes};
  switch (framing.kind) {
    case Framing::kNone:
      out.bytes = {};
      break;
    case Framing::kLength:
      if (bytes.size() > framing.remaining) {
        out.bytes = bytes.substr(0, framing.remaining);
        keep = false;  // the handler sent more than it announced
      }
      framing.remaining -= out.bytes.size();
      // With 10 announced and 7 sent, the client would take the next answer's first 3 bytes for
      // the rest of this one.
      if (end && framing.remaining > 0) keep = false;  // the client sees the cut
      break;
    case Framing::kChunked:
      // An empty piece gets no size line, because a chunk of size 0 would end the body early.
      if (!bytes.empty()) chunkSize(prefix, bytes.size());
      out.trailer = bytes.empty() ? std::string_view() : std::string_view("\r\n");
      // A last piece of 5 bytes closes its own chunk first, then adds the zero chunk; an empty one
      // adds only the zero chunk.
      if (end) out.trailer = bytes.empty() ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n");
      break;
    case Framing::kClose:
      break;
  }
  return out;
}

std::string refusal(int status) {
  std::string_view line;
  switch (status) {
    case 431: line = "431 Request Header Fields Too Large"; break;
    case 501: line = "501 Not Implemented"; break;
    default: line = "400 Bad Request"; break;
  }
  std::string out = "HTTP/1.1 ";
  out += line;
  // No length is given: the close delimits the body, which repeats the status text.
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += line;
  return out;
}

}  // namespace tavlin::net
