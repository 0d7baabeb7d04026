// HTTP/1.1 requests on one connection, plain or over TLS: reading each head and body under the
// limits, starting its handler and writing its answer.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "net/answer_writer.h"
#include "net/hang_up_watch.h"
#include "net/http1_answer.h"
#include "net/request_parser.h"
#include "net/server_core.h"

namespace tavlin::net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr size_t kReadChunk = 65536;  // what Beast asks the socket for at most in one read

std::string_view bufferText(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// A line of the head that begins with white space continues the line before it.
bool foldsALine(std::string_view head) {
  return head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos;
}

}  // namespace

template <class Stream>
Task<void> serveHttp1(ServerCore& core, Connection& conn, Stream& stream, const std::string& peerAddress,
                                 uint16_t peerPort) {
  const HttpServerOptions& options = core.options;
  // Bounded, so that bytes the parser cannot consume yet (a head, a trailer section that never
  // ends) cannot grow it: past the bound the read fails and the request is refused.
  beast::flat_buffer buffer(options.maxHeaderBytes + kReadChunk);
  bool first = true;
  for (;;) {
    if (core.closed) co_return;
    if (!first && buffer.size() == 0) {
      // An idle connection keeps no read buffer.
      buffer.shrink_to_fit();
      conn.expireAfter(options.idleTimeout);
      // Decrypted bytes may already wait inside the TLS layer, where the socket cannot see them.
      bool waiting = true;
      if constexpr (kIsTls<Stream>) waiting = !stream.pending();
      if (waiting) {
        auto [ec] = co_await conn.socket.async_wait(LoopSocket::wait_read, tupled);
        if (ec) co_return;
      }
    }
    const auto start = LoopTimer::clock_type::now();
    if (!first || !kIsTls<Stream>) conn.expireAt(start + options.readHeaderTimeout);
    first = false;

    // The whole head is read before it is parsed, so that obsolete line folding (RFC 9112
    // §5.2) can be refused outright: Beast would join the lines, and a field that two parsers
    // read differently is how requests are smuggled.
    size_t headEnd;
    while ((headEnd = bufferText(buffer).find("\r\n\r\n")) == std::string_view::npos &&
           buffer.size() <= options.maxHeaderBytes) {
      // Beast's growth rule: a connection that sends little keeps a small buffer.
      auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadChunk)), tupled);
      if (rec) co_return;
      buffer.commit(rn);
    }
    if (headEnd != std::string_view::npos && foldsALine(bufferText(buffer).substr(0, headEnd + 2))) {
      conn.noDeadline();
      co_await refuse(conn, stream, 400);
      co_return;
    }

    RequestParser parser({.maxHeaderBytes = options.maxHeaderBytes, .maxBodyBytes = options.maxBodyBytes});
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tupled);
    // A declared length over the limit already fails here; the request still gets an answer.
    bool bodyTooLarge = parser.bodyTooLarge(hec);
    if (hec && !bodyTooLarge) {
      conn.noDeadline();
      co_await refuse(conn, stream, parser.rejection(hec));
      co_return;
    }

    conn.expireAt(start + options.readTimeout);
    QuotaHold body;
    if (!parser.is_done() && !bodyTooLarge) {
      if (auto expect = parser.request().headers.get("Expect"); expect && beast::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), tupled);
        if (cec) co_return;
      }
      // The body's room is taken as its bytes come, before each read for as much as one read
      // can add: a client that announces a body and sends nothing holds no more than that.
      // Waiting for room is the server's delay, not the client's: the request's time stops.
      const size_t step = buffer.max_size();
      while (!parser.is_done()) {
        const size_t wanted = std::min(parser.request().body.size() + step, options.maxBodyBytes);
        if (wanted > body.amount()) {
          const size_t more = wanted - body.amount();
          const auto left = start + options.readTimeout - LoopTimer::clock_type::now();
          conn.noDeadline();
          bool room = core.bodies.tryAcquire(more);
          if (!room) room = co_await core.bodies.acquire(more);
          if (!room) co_return;
          body.add(&core.bodies, more);
          if (!conn.socket.is_open()) co_return;
          conn.expireAfter(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
        auto [bec, bn] = co_await http::async_read_some(stream, buffer, parser, tupled);
        if (parser.bodyTooLarge(bec)) {
          bodyTooLarge = true;
          break;
        }
        if (bec) {
          conn.noDeadline();
          co_await refuse(conn, stream, parser.rejection(bec));
          co_return;
        }
      }
      body.keepOnly(parser.request().body.size());
    }
    conn.noDeadline();

    // All requests taken: this connection reads nothing more until one ends.
    bool slotTaken = core.requests.tryAcquire(1);
    if (!slotTaken) slotTaken = co_await core.requests.acquire(1);
    if (!slotTaken) co_return;
    QuotaHold slot(&core.requests, 1);
    if (!conn.socket.is_open()) co_return;

    HttpRequest request = std::move(parser.request());
    request.bodyTooLarge = bodyTooLarge;
    request.peerAddress = peerAddress;
    request.peerPort = peerPort;
    const typename Http1Answer<Stream>::Request shape{
        .version = parser.version(), .headRequest = request.method == "HEAD", .keepAlive = !bodyTooLarge && parser.keep_alive()};
    // The end of the stream can only be seen when nothing further was sent, since pipelined
    // bytes (decrypted ones waiting inside OpenSSL among them) would hide it. Records OpenSSL
    // read ahead and has not decrypted are the watch's to look at: a close_notify among them.
    bool pipelined = buffer.size() > 0;
    SSL* tls = nullptr;
    if constexpr (kIsTls<Stream>) {
      pipelined = pipelined || stream.decryptedPending();
      tls = stream.native_handle();
    }
    const bool watchHangUp = !pipelined && !bodyTooLarge;
    LoopHandler* const coroutine = core.coroutineFor(conn, request);
    bool keep = false;
    if (core.runsOnLoop(request, coroutine)) {
      CancelableContext context = withCancel(conn.requestParent());
      request.context = context.context;
      Http1Answer<Stream> answer(conn, stream, core.answers, shape, options.sendTimeout);
      {
        std::optional<HangUpWatch> watch;
        if (watchHangUp) watch.emplace(conn, context.cancel, tls);
        try {
          if (coroutine != nullptr) {
            co_await coroutine->serve(request, answer);
          } else {
            core.handler(request, answer);
          }
        } catch (...) {
          // As for a handler that returns without answering: finish() gives the 500.
        }
        body.keepOnly(0);
        keep = co_await answer.finish();
      }
      context.cancel();
    } else {
      slot.handOver();
      RunningRequest running = core.start(conn, std::move(request), nullptr, body.handOver());
      {
        std::optional<HangUpWatch> watch;
        if (watchHangUp) watch.emplace(conn, running.context.cancel, tls);
        keep = co_await writeAnswer(conn, stream, running, shape.version, shape.headRequest, shape.keepAlive,
                                    options.sendTimeout);
      }
      running.context.cancel();
    }
    if (!conn.socket.is_open()) co_return;
    if (!keep || core.closed) {
      co_await endSending(conn, stream);
      co_return;
    }
  }
}

template Task<void> serveHttp1(ServerCore&, Connection&, LoopSocket&, const std::string&, uint16_t);
template Task<void> serveHttp1(ServerCore&, Connection&, TlsStream&, const std::string&, uint16_t);

}  // namespace tavlin::net
