#include "net/socket_dial.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "net/listen.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;

// With OpenSSL's own descriptor BIO the first write to a peer that has gone raises SIGPIPE,
// which ends a process that has not ignored it (as this test program has not).
TEST(SocketDial, ATlsHandshakeWithAPeerThatHasGoneIsAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  ::close(pair[1]);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls.get()), SSL_free);
  ASSERT_TRUE(attachSocket(ssl.get(), mine.get()));
  const Error err = tlsHandshake(Context::background(), ssl.get(), mine.get(), TlsSide::client,
                                 std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("tls: ")) << err.message();
}

TEST(SocketDial, DialFailuresNameTheAddress) {
  UniqueFd listener = listenLoopback().value();
  const uint16_t port = localPort(listener.get());
  listener.reset();  // nothing listens there now
  const auto loopback = *address::IP::parse("127.0.0.1");
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto refused = dialTCP(Context::background(), loopback, port, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // From an address that is not this computer's, nothing is sent.
  auto foreign = dialTCP(Context::background(), loopback, port, deadline, *address::IP::parse("192.0.2.7"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Cannot assign requested address");
}

}  // namespace
}  // namespace tavlin::net
