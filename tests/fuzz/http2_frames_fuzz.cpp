// Arbitrary bytes after the client preface, cut into arbitrary pieces, fed to the server core's
// HTTP/2 session as a connection would: every complete request is started (its handler answers
// at once, as a small answer would), the session's output is drained after each piece, and the
// deadlines are looked at. Nothing may crash, leak or break the limits: a request handed on has
// a method, a body within the limit, and head fields within the header limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http2_session.h"
#include "net/loop_executor.h"

namespace {

using namespace tavlin;
using namespace tavlin::net;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void check(bool condition) {
  if (!condition) std::abort();
}

HttpServerOptions limits() {
  HttpServerOptions o;
  o.maxHeaderBytes = 32768;
  o.maxBodyBytes = 1 << 16;
  o.maxConcurrentStreams = 100;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const HttpServerOptions options = limits();
  asio::io_context io;
  // Body bytes charged and not yet given back: each must come back exactly once, through a
  // handler or through the session.
  size_t held = 0;
  {
  Http2Session session(options);
  session.releaseBody = [&held](size_t bytes) {
    check(bytes <= held);
    held -= bytes;
  };
  check(session.open());
  std::string out;
  check(session.send(out, 1 << 20));
  // The first byte picks the piece size: 1 to 255 bytes, or everything at once.
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  int answered = 0;
  for (size_t at = 0; at < input.size(); at += piece) {
    if (!session.receive(std::string_view(input).substr(at, piece))) break;
    const size_t uncharged = session.uncharged();
    held += uncharged;
    session.charge(uncharged);
    check(session.uncharged() == 0);
    while (const auto id = session.nextReady()) {
      session.start(*id, [&](HttpRequest request, size_t bodyBytes) {
        check(bodyBytes <= held && bodyBytes >= request.body.size());
        held -= bodyBytes;
        check(!request.method.empty());
        check(request.body.size() <= options.maxBodyBytes);
        size_t fieldBytes = 0;
        for (const auto& [n, v] : request.headers.all()) fieldBytes += n.size() + v.size();
        check(fieldBytes <= options.maxHeaderBytes);
        RunningRequest running{.exchange = std::make_shared<Exchange>([] {}),
                               .signal = std::make_shared<net::LoopTimer>(io),
                               .context = withCancel(Context::background())};
        // Alternate between a whole answer, a streamed one and one that breaks off.
        switch (answered++ % 3) {
          case 0:
            running.exchange->complete(textResponse(200, "ok"));
            break;
          case 1: {
            Headers h;
            h.add("Content-Length", "4");
            running.exchange->head(206, h);
            running.exchange->body("ab");
            break;
          }
          default:
            running.exchange->head(200, {});
            running.exchange->abort();
        }
        return running;
      });
    }
    out.clear();
    if (!session.send(out, 1 << 20)) break;
    session.enforceDeadlines(options.clock->now());
  }
  }
  check(held == 0);
  return 0;
}
