#include "net/tls_stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "net/tls.h"
#include "tls_fixture.h"

namespace tavlin::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

SslContext serverContext() {
  const auto certificate = tavlin::testing::makeSelfSignedCertificate();
  const auto loaded = TlsCertificate::fromPem(certificate.certPem, certificate.keyPem).value();
  SslContext context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  SSL_CTX_use_certificate(context.get(), loaded->leaf.get());
  SSL_CTX_use_PrivateKey(context.get(), loaded->key.get());
  return context;
}

// A stream whose socket was closed (by a deadline, or by the server's end) must not go on
// reading or writing the descriptor's number: the kernel hands the number to the next socket
// opened, which on a server is another client's connection.
TEST(TlsStream, AClosedSocketsNumberIsLeftToWhoeverHasItNow) {
  enum class Operation { kHandshake, kRead, kWrite, kCloseNotify };
  const std::pair<const char*, Operation> cases[] = {
      {"a handshake", Operation::kHandshake},
      {"a read", Operation::kRead},
      {"a write", Operation::kWrite},
      {"a close_notify", Operation::kCloseNotify},
  };
  const SslContext context = serverContext();
  const SslContext clientContext(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  for (const auto& [name, operation] : cases) {
    SCOPED_TRACE(name);
    asio::io_context io;
    LoopAcceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    LoopSocket client(io);
    client.connect(acceptor.local_endpoint());
    TlsStream stream(acceptor.accept(), context.get());
    if (operation != Operation::kHandshake) {
      // The client's side on OpenSSL itself, blocking, while the loop serves the handshake.
      const Ssl clientTls(SSL_new(clientContext.get()), &SSL_free);
      SSL_set_fd(clientTls.get(), client.native_handle());
      std::thread connecting([&] { EXPECT_EQ(SSL_connect(clientTls.get()), 1); });
      error_code handshake;
      stream.async_handshake([&](error_code ec) { handshake = ec; });
      io.run();
      io.restart();
      connecting.join();
      ASSERT_FALSE(handshake) << handshake.message();
    }

    const int number = stream.socket().native_handle();
    stream.socket().close();
    // Someone else's connection, under the number the stream's socket had, with bytes that are
    // not the stream's to take.
    std::array<int, 2> pair{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    const UniqueFd theirs(pair[0]), peer(pair[1]);
    ASSERT_EQ(::dup2(theirs.get(), number), number);
    const UniqueFd reused(number);
    ASSERT_EQ(::send(peer.get(), "\x17\x03\x03\x00\x05hello", 10, 0), 10);

    error_code result;
    bool done = false;
    const auto finish = [&](error_code ec, size_t = 0) {
      result = ec;
      done = true;
    };
    std::array<char, 64> room{};
    switch (operation) {
      case Operation::kHandshake:
        stream.async_handshake(finish);
        break;
      case Operation::kRead:
        stream.async_read_some(asio::buffer(room), finish);
        break;
      case Operation::kWrite:
        stream.async_write_some(asio::buffer("an answer", 9), finish);
        break;
      case Operation::kCloseNotify:
        stream.async_shutdown(finish);
        break;
    }
    io.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(result, asio::error::bad_descriptor);
    EXPECT_EQ(::recv(reused.get(), room.data(), room.size(), MSG_DONTWAIT), 10) << "the other connection's bytes were read";
    pollfd nothingSent{.fd = peer.get(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&nothingSent, 1, 0), 0) << "bytes were written to the other connection";
  }
}

}  // namespace
}  // namespace tavlin::net
