#include "net/hang_up_watch.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace tavlin::net {
namespace {

// Quick answers never need the watch: it starts once a handler has run this long.
constexpr auto kHangUpWatchDelay = std::chrono::milliseconds(20);

}  // namespace

HangUpWatch::HangUpWatch(Connection& c, std::function<void()> cancel, SSL* tls)
    : conn(c), delay(c.socket.get_executor()), cancel(std::move(cancel)), tls(tls) {
  delay.expires_after(kHangUpWatchDelay);
  delay.async_wait([this, alive = alive](error_code ec) {
    if (ec || !*alive || !conn.socket.is_open()) return;
    watching = true;
    // What came with the request may already wait inside OpenSSL, read ahead from the socket.
    if (this->tls != nullptr && SSL_has_pending(this->tls) == 1) return lookAtTls();
    watch();
  });
}

HangUpWatch::~HangUpWatch() {
  *alive = false;
  delay.cancel();
  if (watching && conn.socket.is_open()) {
    error_code ignored;
    conn.socket.cancel(ignored);
  }
}

void HangUpWatch::watch() {
  conn.socket.async_wait(LoopSocket::wait_read, [this, alive = alive](error_code ec) {
    if (ec || !*alive) return;
    if (tls == nullptr) {
      char c;
      const ssize_t n = ::recv(conn.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
      return;
    }
    lookAtTls();
  });
}

void HangUpWatch::lookAtTls() {
  char c;
  size_t n = 0;
  ERR_clear_error();
  const int r = SSL_peek_ex(tls, &c, 1, &n);
  if (r == 1) return;  // the next request already: no hang-up, and nothing more to watch
  const int reason = SSL_get_error(tls, r);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return watch();  // part of a record
  cancel();  // close_notify, or a connection that broke
}

}  // namespace tavlin::net
