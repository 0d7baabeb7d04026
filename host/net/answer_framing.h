// How answers are framed: the fields that belong to one hop (the core frames every answer
// itself, so a handler's or an upstream's never reach the client), the statuses that allow a
// body, and the HTTP/1.1 forms of a head, a chunk and a refusal. Private to the server core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http.h"

namespace tavlin::net {

bool hopByHop(std::string_view name);
bool bodyAllowed(int status);

// How an HTTP/1.1 answer's body is delimited on the wire.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kClose } kind = kNone;
  uint64_t remaining = 0;  // kLength: bytes still owed
};

// The head of an answer in HTTP/1.x form, and the framing it promises.
std::string serializeHead(const HttpResponse& head, unsigned version, bool headRequest, bool keepAlive, Framing& framing);
// Appends a chunk's size line.
void chunkSize(std::string& out, size_t n);

// What goes on the wire for one piece of an answer's body: the size line of its chunk (appended
// to `prefix`), the bytes the framing lets through (none without a body, no more than a length
// still owes) and what closes the piece (its chunk's end; with `end`, the last chunk). Clears
// `keep` when the connection can carry no answer after this one.
struct FramedPiece {
  std::string_view bytes;
  std::string_view trailer;
};
FramedPiece framePiece(Framing& framing, std::string_view bytes, bool end, std::string& prefix, bool& keep);
// The answer to a request refused before any handler saw it; the connection closes after it,
// since the rest of the stream can no longer be framed.
std::string refusal(int status);

}  // namespace tavlin::net
