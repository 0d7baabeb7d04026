#include "net/tls_stream.h"

#include <sys/socket.h>

#include <cstdint>

namespace tavlin::net {
namespace {

int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone;
// this one sends with MSG_NOSIGNAL, so a phone that hangs up is an error, not the end of the
// process.
int socketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(descriptor(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(descriptor(bio), data, static_cast<size_t>(size), 0);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long socketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO* socketBio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tavlin socket");
    BIO_meth_set_write(m, socketWrite);
    BIO_meth_set_read(m, socketRead);
    BIO_meth_set_ctrl(m, socketControl);
    BIO_meth_set_create(m, socketCreate);
    return m;
  }();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

}  // namespace

TlsStream::TlsStream(socket_type socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  BIO* bio = ssl_ != nullptr ? socketBio(socket_.native_handle()) : nullptr;
  if (bio == nullptr) {
    // Out of memory: every operation fails (outcome() sees no SSL object).
    if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
    broken_ = true;
    return;
  }
  SSL_set_bio(ssl_, bio, bio);  // one reference, taken by the SSL object
  SSL_set_accept_state(ssl_);
  // A write that waited is retried with the same bytes, and may send part of them.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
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
