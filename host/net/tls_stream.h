// TLS on a non-blocking socket with OpenSSL reading and writing the descriptor itself. Nothing
// sits between the two: no copy of each record through a pair of memory buffers, and an idle
// connection holds only OpenSSL's state (whose record buffers go while idle, with
// SSL_MODE_RELEASE_BUFFERS). One read and one write may be under way at once, as HTTP/2 needs.
// Private to the server core.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "net/loop_executor.h"

namespace tavlin::net {

class TlsStream {
 public:
  using socket_type = LoopSocket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;

  // Serves the handshake of an accepted connection.
  TlsStream(socket_type socket, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }
  // Bytes wait inside OpenSSL, decrypted or read ahead from the socket: a read would not wait
  // for the socket.
  bool pending() const { return SSL_has_pending(ssl_) == 1; }
  // Decrypted application data waits inside OpenSSL (the next request, sent before this one's
  // answer).
  bool decryptedPending() const { return SSL_pending(ssl_) > 0; }

  // Completion: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return run<false>([this](void*, size_t) { return SSL_do_handshake(ssl_); }, nullptr, 0, std::forward<Token>(token));
  }
  // Sends this side's close_notify (not waiting for the peer's). Completion: void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<false>(
        [this](void*, size_t) {
          if (broken_) return -1;
          // 0: ours is sent and the peer's has not come, which is all a server waits for.
          const int r = SSL_shutdown(ssl_);
          return r == 0 ? 1 : r;
        },
        nullptr, 0, std::forward<Token>(token));
  }
  // Completion: void(error_code, size_t).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return transfer(&SSL_read_ex, buffers, std::forward<Token>(token));
  }
  // A small first buffer is sent together with what follows it, up to a record's size: an
  // HTTP/1.1 head and its body leave as one record in one send, not two.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto begin = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
    const size_t first = firstNonEmpty(begin, end).size();
    const size_t total = boost::asio::buffer_size(buffers);
    if (first < kRecordBytes && total > first) {
      // Owned by the operation (a write that waits is retried with the same bytes), not by the
      // stream, so that an idle connection holds none of it. Sized to what it takes: most
      // answers are a head and an envelope of a few hundred bytes.
      auto gathered = std::make_shared<std::string>();
      gathered->reserve(std::min(total, kRecordBytes));
      for (auto it = begin; it != end && gathered->size() < kRecordBytes; ++it) {
        const boost::asio::const_buffer b(*it);
        gathered->append(static_cast<const char*>(b.data()), std::min(b.size(), kRecordBytes - gathered->size()));
      }
      return run<true>(
          [this, gathered](void* data, size_t size) {
            size_t n = 0;
            return SSL_write_ex(ssl_, data, size, &n) == 1 ? static_cast<int>(n) : -1;
          },
          gathered->data(), gathered->size(), std::forward<Token>(token));
    }
    return transfer(&SSL_write_ex, buffers, std::forward<Token>(token));
  }

 private:
  static constexpr size_t kMaxCall = size_t{1} << 30;  // what one call's count can report
  static constexpr size_t kRecordBytes = 16384;         // the most one TLS record carries

  template <class Iterator>
  static auto firstNonEmpty(Iterator begin, Iterator end) {
    using Buffer = std::decay_t<decltype(*begin)>;
    for (Iterator it = begin; it != end; ++it) {
      if (Buffer(*it).size() > 0) return Buffer(*it);
    }
    return Buffer();
  }

  // Reads or writes the first non-empty buffer of `buffers` with `call` (SSL_read_ex or
  // SSL_write_ex).
  template <class Data, class Buffers, class Token>
  auto transfer(int (*call)(SSL*, Data*, size_t, size_t*), const Buffers& buffers, Token&& token) {
    const auto first = firstNonEmpty(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return run<true>(
        [this, call](void* data, size_t size) {
          size_t n = 0;
          const int r = call(ssl_, data, std::min(size, kMaxCall), &n);
          return r == 1 ? static_cast<int>(n) : -1;
        },
        const_cast<void*>(static_cast<const void*>(first.data())), first.size(), std::forward<Token>(token));
  }

  // The outcome of one OpenSSL call: done (with a count), or the socket to wait for.
  enum class Wait { kNone, kRead, kWrite };
  Wait outcome(int result, error_code& ec);

  // Repeats `call` (an OpenSSL call on data, size; > 0 is success) until it no longer waits for
  // the socket. What completes at once is still delivered through the executor, as Asio's own
  // operations do.
  template <bool kWithSize, class Call, class Token>
  auto run(Call call, void* data, size_t size, Token&& token) {
    using Signature = std::conditional_t<kWithSize, void(error_code, size_t), void(error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        [this, call, data, size, waited = false, done = false, result = error_code(), count = size_t{0}](
            auto& self, error_code waitError = {}) mutable {
          auto complete = [&](error_code ec, size_t n) {
            if constexpr (kWithSize) {
              self.complete(ec, n);
            } else {
              self.complete(ec);
            }
          };
          if (done) return complete(result, count);
          if (waitError) return complete(waitError, 0);
          if (kWithSize && size == 0) {
            result = {};
            count = 0;
          } else if (!socket_.is_open()) {
            // OpenSSL keeps the descriptor's number, which the closed socket may have handed on
            // to another connection by now: asked to go on, it would read and write that one.
            result = boost::asio::error::bad_descriptor;
            count = 0;
          } else {
            ERR_clear_error();
            const int r = call(data, size);
            error_code ec;
            const Wait wait = r > 0 ? Wait::kNone : outcome(r, ec);
            if (wait != Wait::kNone) {
              waited = true;
              return socket_.async_wait(wait == Wait::kRead ? socket_type::wait_read : socket_type::wait_write,
                                        std::move(self));
            }
            result = ec;
            count = r > 0 ? static_cast<size_t>(r) : 0;
          }
          if (waited) return complete(result, count);
          done = true;
          boost::asio::post(socket_.get_executor(), std::move(self));
        },
        token, socket_);
  }

  socket_type socket_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;  // a fatal error: OpenSSL must not be asked to close cleanly
};

}  // namespace tavlin::net
