/*
 * Connects sockets and runs TLS handshakes without blocking past a deadline or a cancelled
 * context. Both dialTCP and tlsHandshake try the operation first and call waitForSocket only when
 * the kernel or OpenSSL says it would block. attachSocket must come before tlsHandshake, as it
 * gives the SSL object the BIO whose retry flags tell the handshake loop what to wait for. The
 * descriptor stays the caller's throughout: freeing the BIO does not close it.
 */
#include "net/socket_dial.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "address/host_port.h"
#include "net/listen.h"

namespace tavlin::net {
namespace {

// The descriptor itself is stored in the BIO's data pointer, not the address of one, so there is
// nothing to free.
int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int socketWrite(BIO* bio, const char* data, int size) {
  // A retry flag left from an earlier call would make a real failure look like a wait.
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

// OpenSSL flushes the BIO after writing handshake messages and takes 0 as failure. Nothing is
// buffered here, so a flush has always succeeded.
long socketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socketCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO* socketBio(int fd) {
  // Built once, on first use, and shared by every BIO; a static local's initialisation is
  // thread-safe.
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


std::string openSslError() {
  const unsigned long code = ERR_get_error();
  // Drops the remaining entries so that they are not blamed on a later call on this thread.
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Error waitForSocket(const Context& context, int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    if (Error err = context.err()) return err;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return newError(std::string(what) + ": timed out");
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = context.wakeFd(), .events = POLLIN, .revents = 0}};
    // The cast to milliseconds rounds down, so one is added: with 2.7 ms left the poll lasts 3 ms
    // and ends past the deadline, not just before it. A context without a wake descriptor is left
    // out by the count of 1.
    const int n = ::poll(fds, context.wakeFd() >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return systemError(what, errno);
    // poll also reports POLLERR and POLLHUP unasked, so success means the socket has something to
    // tell, not that it is healthy. If only the wake descriptor fired, the loop goes round and
    // context.err() gives the reason.
    if (n > 0 && fds[0].revents != 0) return Error();
  }
}

Result<UniqueFd> dialTCP(const Context& context, const address::IP& to, uint16_t port, Deadline deadline,
                         const std::optional<address::IP>& from) {
  const std::string what = "dial tcp " + address::joinHostPort(to.text(), port);
  const SocketAddress where = socketAddress(to, port);
  UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(systemError("socket", errno));
  if (from) {
    // Port 0 fixes the source address and leaves the source port to the kernel.
    const SocketAddress local = socketAddress(*from, 0);
    if (::bind(fd.get(), local.get(), local.length) != 0) return fail(systemError(what, errno));
  }
  if (::connect(fd.get(), where.get(), where.length) != 0) {
    if (errno != EINPROGRESS) return fail(systemError(what, errno));
    if (Error err = waitForSocket(context, fd.get(), POLLOUT, deadline, what)) return fail(err);
    // A refused connection makes the socket writable too; SO_ERROR tells the two apart, with 0 for
    // connected.
    int soError = 0;
    socklen_t soLength = sizeof soError;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0) return fail(systemError(what, errno));
    if (soError != 0) return fail(systemError(what, soError));
  }
  return fd;
}

bool attachSocket(SSL* ssl, int fd) {
  BIO* bio = socketBio(fd);
  if (bio == nullptr) return false;
  SSL_set_bio(ssl, bio, bio);  // one reference, taken by the SSL object
  return true;
}

Error tlsHandshake(const Context& context, SSL* ssl, int fd, TlsSide side, Deadline deadline) {
  for (;;) {
    const int r = side == TlsSide::client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) return Error();
    const int why = SSL_get_error(ssl, r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return newError("tls: " + openSslError());
    // SSL_get_error looks at this thread's error queue, so entries left there could turn the next
    // want-read into a failure.
    ERR_clear_error();
    // The same deadline goes into each wait, so it bounds the whole handshake and a slow peer
    // gains no time by sending a little at once.
    if (Error err = waitForSocket(context, fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "tls handshake")) {
      return err;
    }
  }
}

}  // namespace tavlin::net
