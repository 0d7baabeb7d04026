// Writing an HTTP/1.1 answer as its handler hands it over, refusing a request, and ending a
// connection's sending side; for a plain socket and for TLS alike. Private to the server core.
#pragma once

#include <array>
#include <chrono>
#include <type_traits>

#include "net/answer_framing.h"
#include "net/loop_executor.h"
#include "net/server_core.h"

namespace tavlin::net {

inline constexpr auto kTlsCloseLimit = std::chrono::milliseconds(1000);
inline constexpr auto kLingerLimit = std::chrono::milliseconds(2000);
inline constexpr size_t kLingerBytes = 8 << 20;

// The raw socket under a stream.
inline LoopSocket& lowest(LoopSocket& s) { return s; }
inline LoopSocket& lowest(TlsStream& s) { return s.socket(); }

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Ends a connection's sending side: a TLS close_notify first (within a short limit), so that a
// client can tell the end from a cut.
template <class Stream>
Task<void> endSending(Connection& conn, Stream& stream) {
  error_code ignored;
  if constexpr (kIsTls<Stream>) {
    conn.expireAfter(kTlsCloseLimit);
    co_await stream.async_shutdown(tupled);
    conn.noDeadline();
  }
  lowest(stream).shutdown(LoopSocket::shutdown_send, ignored);
  // Closing with unread bytes (the rest of a body we refused) makes the kernel reset the
  // connection, and a reset can destroy the answer before the client reads it. So what the
  // client still sends is read and dropped, for a short while, until it closes its side.
  conn.expireAfter(kLingerLimit);
  std::array<char, 16384> sink;
  for (size_t drained = 0; drained < kLingerBytes;) {
    auto [ec, n] = co_await lowest(stream).async_read_some(asio::buffer(sink), tupled);
    if (ec) break;
    drained += n;
  }
  conn.noDeadline();
}

template <class Stream>
Task<void> refuse(Connection& conn, Stream& stream, int status) {
  if (status == 0 || !conn.socket.is_open()) co_return;
  const std::string answer = refusal(status);
  co_await asio::async_write(stream, asio::buffer(answer), tupled);
  co_await endSending(conn, stream);
}

// An answer that broke off after its head went out: `wire`, what was framed of it since, goes
// too, without an end, and the connection is cut, so that the client sees no whole answer.
template <class Stream>
Task<void> cutAnswer(Connection& conn, Stream& stream, std::string_view wire) {
  co_await asio::async_write(stream, asio::buffer(wire), tupled);
  error_code ignored;
  conn.socket.shutdown(LoopSocket::shutdown_both, ignored);
  conn.socket.close(ignored);
}

// Writes the answer of `running` as the handler hands it over. True when the connection can
// carry another request.
template <class Stream>
Task<bool> writeAnswer(Connection& conn, Stream& stream, RunningRequest& running, unsigned version,
                                  bool headRequest, bool keepAlive, std::chrono::milliseconds sendTimeout) {
  Exchange& exchange = *running.exchange;
  std::optional<Framing> framing;
  bool keep = keepAlive;
  for (;;) {
    std::optional<Exchange::Piece> piece = exchange.take();
    if (!piece) {
      co_await running.signal->async_wait(tupled);
      if (!conn.socket.is_open()) {
        exchange.abandon();
        co_return false;
      }
      continue;
    }
    if (piece->end && piece->aborted && (!framing || framing->kind != Framing::kNone)) {
      std::string wire;
      if (framing) {
        bool ignored;
        const FramedPiece framed = framePiece(*framing, piece->bytes, false, wire, ignored);
        wire += framed.bytes;
        wire += framed.trailer;
      }
      co_await cutAnswer(conn, stream, wire);
      co_return false;
    }
    std::string framingBytes;  // the head and the chunk header, before the piece's bytes
    if (piece->head) {
      framing.emplace();
      framingBytes = serializeHead(*piece->head, version, headRequest, keep, *framing);
      if (framing->kind == Framing::kClose) keep = false;
    }
    const FramedPiece framed = framePiece(*framing, piece->bytes, piece->end, framingBytes, keep);
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(framingBytes), asio::buffer(framed.bytes),
                                                     asio::buffer(framed.trailer)};
    if (const error_code ec = co_await writeMoving(conn, stream, buffers, sendTimeout)) {
      exchange.abandon();
      co_return false;
    }
    if (piece->end) {
      if (piece->afterSend) piece->afterSend();
      co_return keep;
    }
  }
}

}  // namespace tavlin::net
