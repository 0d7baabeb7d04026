#include "net/tls_stream.h"

#include "net/socket_dial.h"

namespace tavlin::net {

TlsStream::TlsStream(socket_type socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (ssl_ == nullptr || !attachSocket(ssl_, socket_.native_handle())) {
    // Out of memory: every operation fails (outcome() sees no SSL object).
    if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
    broken_ = true;
    return;
  }
  SSL_set_accept_state(ssl_);
  // A write that waited is retried with the same bytes, and may send part of them.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body in one receive instead of two (and the records that came with
  // it): what OpenSSL took from the socket and has not decrypted yet is what pending() sees.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsStream::Wait TlsStream::outcome(int result, error_code& ec) {
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return Wait::kNone;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Wait::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Wait::kWrite;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = boost::asio::error::eof;
      return Wait::kNone;
    case SSL_ERROR_SYSCALL: {
      broken_ = true;
      const int err = errno;
      // No error at all: the peer closed the connection without a close_notify.
      ec = err == 0 ? error_code(boost::asio::ssl::error::stream_truncated)
                    : error_code(err, boost::system::system_category());
      return Wait::kNone;
    }
    default: {
      broken_ = true;
      const unsigned long err = ERR_get_error();
      ec = err != 0 ? error_code(static_cast<int>(err), boost::asio::error::get_ssl_category())
                    : error_code(boost::asio::error::connection_aborted);
      return Wait::kNone;
    }
  }
}

}  // namespace tavlin::net
