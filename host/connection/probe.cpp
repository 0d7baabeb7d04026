/*
 * Finds out whether dialling an address brings a connection back to one given listening socket.
 * probeRouteAt accepts on that socket in a second thread, dials the target itself and offers a
 * random token in its ClientHello, which a callback on the accepting side compares with its own
 * copy. Both sides run in this process and meet in one Watch on the stack of probeRouteAt, so the
 * threads that point to it are joined before it returns.
 */
#include "connection/probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "base/random.h"
#include "base/task_group.h"
#include "base/unique_fd.h"
#include "net/client_hello.h"
#include "net/listen.h"
#include "net/socket_dial.h"

namespace tavlin::connection {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What the listener's side learns.
struct Watch {
  std::string token;
  std::atomic<bool> seen = false;
  std::atomic<int> handshakes = 0;
};

// Reads the offered protocols and refuses every handshake before a certificate could be sent.
int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* watch = static_cast<Watch*>(arg);
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &length) == 1) {
    const auto offered = net::parseAlpn(std::string_view(reinterpret_cast<const char*>(data), length), 2);
    // The token must be the sole entry: a list that holds it beside another protocol does not
    // count.
    if (offered && offered->size() == 1 && offered->front() == watch->token) watch->seen = true;
  }
  *alert = SSL_AD_HANDSHAKE_FAILURE;  // "route check complete"
  // The refusal goes out only after seen has been set, so a client that has read the alert can
  // rely on the flag.
  return SSL_CLIENT_HELLO_ERROR;
}

// Owns the connection: ssl is destroyed first, then the socket is closed. The time limit starts
// here, so a silent client holds its place for about a second.
void answer(const Context& context, SSL_CTX* tls, UniqueFd connection) {
  SslPtr ssl(SSL_new(tls));
  if (!ssl || !net::attachSocket(ssl.get(), connection.get())) return;
  // The outcome is always a refusal; what counts is what the callback saw.
  (void)net::tlsHandshake(context, ssl.get(), connection.get(), net::TlsSide::server, SteadyClock::now() + kProbeHandshakeLimit);
}

// Accepts on the listener until the probe ends, each connection answered on a task of its own.
void acceptUntilDone(const Context& context, int listener, SSL_CTX* tls, Watch& watch) {
  TaskGroup handlers;
  for (;;) {
    // The poll has no timeout, so the wake descriptor is what lets a cancelled context end the
    // wait.
    pollfd fds[2] = {{.fd = listener, .events = POLLIN, .revents = 0}, {.fd = context.wakeFd(), .events = POLLIN, .revents = 0}};
    if (context.done()) break;
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (context.done()) break;
    if (n <= 0 || fds[0].revents == 0) continue;
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
      break;
    }
    // fetch_add returns the count before the increment: 15 takes the last of 16 places, while 16
    // is undone and the connection dropped.
    if (watch.handshakes.fetch_add(1) >= kProbeHandshakesAtOnce) {
      watch.handshakes.fetch_sub(1);
      continue;  // closed at once
    }
    handlers.spawn([&context, tls, &watch, fd = connection.release()]() mutable {
      answer(context, tls, UniqueFd(fd));
      watch.handshakes.fetch_sub(1);
    });
  }
  // Handlers still use the caller's context and watch, so none may outlive this call.
  handlers.joinAll();
}

// Offers the token as the only protocol; what the other side answers does not matter.
void offerToken(const Context& context, int fd, const std::string& token, const std::string& serverName,
                SteadyClock::time_point deadline) {
  SslCtxPtr tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return;
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  SslPtr ssl(SSL_new(tls.get()));
  if (!ssl || !net::attachSocket(ssl.get(), fd)) return;
  // The ALPN wire form puts a length byte before each name: 13 characters of prefix plus 32 hex
  // digits give the byte 45, and 46 bytes in all.
  std::string wire(1, static_cast<char>(token.size()));
  wire += token;
  SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  // SNI carries host names only, so an IP literal is left out.
  if (!address::IP::parse(serverName)) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  (void)net::tlsHandshake(context, ssl.get(), fd, net::TlsSide::client, deadline);
}

bool isListeningTCP(int fd) {
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  length = sizeof listening;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

}  // namespace

bool probeExistingRoute(const Context& context, int listener, const address::IP& lan, const std::string& serverName,
                        const address::IP& target) {
  const address::IP ip = target.unmapped();
  if (!ip.is4() || !ip.isGlobalUnicast() || ip.isPrivate()) return false;
  return probeRouteAt(context, listener, lan, ip, 443, serverName);
}

bool probeRouteAt(const Context& context, int listener, const address::IP& lan, const address::IP& target, uint16_t port,
                  const std::string& serverName) {
  if (listener < 0 || !isListeningTCP(listener) || !lan.unmapped().is4() || context.done()) return false;
  const auto bound = net::boundTCP(listener);
  const auto boundIP = bound ? address::IP::parse(bound->ip) : std::nullopt;
  if (!boundIP || boundIP->unmapped() != lan.unmapped()) return false;

  auto token = randomBytes(16);
  if (!token) return false;
  Watch watch;
  watch.token = "tavlin-route-" + hexLower(*token);
  SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  if (!server) return false;
  SSL_CTX_set_min_proto_version(server.get(), TLS1_2_VERSION);
  SSL_CTX_set_client_hello_cb(server.get(), onClientHello, &watch);

  // Accepting must never block the probe: the listener turns non-blocking for the probe and is
  // handed back as it came.
  const int flags = ::fcntl(listener, F_GETFL);
  // Past this line no path returns before the flags are restored; an early return would leave the
  // listener non-blocking.
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) return false;

  auto [probe, cancel] = withTimeout(context, kProbeLimit);
  const auto deadline = SteadyClock::now() + kProbeLimit;
  std::thread acceptor([&, probe = probe] { acceptUntilDone(probe, listener, server.get(), watch); });
  bool result = false;
  if (auto connection = net::dialTCP(probe, target.unmapped(), port, deadline, lan.unmapped())) {
    offerToken(probe, connection->get(), watch.token, serverName, deadline);
    // The caller's own cancellation turns even a seen token into false; the probe's timeout alone
    // does not.
    result = watch.seen && !context.done();
  }
  // Cancelling first wakes the acceptor, which would otherwise wait out the limit. The flags come
  // back only after the join, because accept4 on a blocking listener could hang.
  cancel();
  acceptor.join();
  ::fcntl(listener, F_SETFL, flags);
  return result;
}

}  // namespace tavlin::connection
