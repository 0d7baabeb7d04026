#include "net/upstream_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "net/http_server.h"
#include "net/tls.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace tavlin::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The music server: the project's own server core on a free loopback port, plain or TLS, which
// notes the client port of every request (a kept connection keeps its port).
class MusicServer {
 public:
  MusicServer(HttpServerOptions options, StreamHandler handler)
      : server_(options, [this, handler = std::move(handler)](HttpRequest& r, ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            ports_.push_back(r.peerPort);
          }
          handler(r, w);
        }) {
    const int fd = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this, fd] { server_.serve(fd); });
  }
  ~MusicServer() {
    server_.close();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  std::vector<uint16_t> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> ports_;
};

HttpServerOptions tlsServer(const tavlin::testing::Certificate& certificate) {
  HttpServerOptions options;
  const auto loaded = TlsCertificate::fromPem(certificate.certPem, certificate.keyPem).value();
  options.tls = TlsOptions{.select = [loaded](const TlsHello&) { return std::optional<TlsChoice>(TlsChoice{.certificate = loaded}); }};
  return options;
}

// What one call saw.
struct Seen {
  Error error;
  int status = 0;
  Headers headers;
  std::string body;
  size_t largestPiece = 0;
  int pieces = 0;
};

// Runs calls on a loop of the test's own, one after the other, as the origin's loop would.
class Loop {
 public:
  explicit Loop(UpstreamOptions options) : client_(io_.get_executor(), std::move(options)) {}

  Seen call(UpstreamRequest request, const Context& context = Context::background(), bool wanted = true) {
    Seen seen;
    UpstreamReader reader;
    reader.onHead = [&](int status, const Headers& headers) {
      seen.status = status;
      seen.headers = headers;
      return wanted;
    };
    reader.onBody = [&](std::string_view piece) -> Task<bool> {
      seen.body += piece;
      seen.largestPiece = std::max(seen.largestPiece, piece.size());
      ++seen.pieces;
      co_return true;
    };
    asio::co_spawn(io_, [&]() -> Task<void> { seen.error = co_await client_.call(context, request, reader); },
                   asio::detached);
    io_.restart();
    io_.run();
    return seen;
  }
  UpstreamClient& client() { return client_; }

 private:
  asio::io_context io_;
  UpstreamClient client_;
};

UpstreamRequest get(std::string target) { return {.method = "GET", .target = std::move(target)}; }

TEST(UpstreamClient, TheDefaultsAreTheTransportsLimits) {
  const UpstreamOptions defaults;
  EXPECT_EQ(defaults.connectTimeout, 4s);
  EXPECT_EQ(defaults.headTimeout, 30s);
  EXPECT_EQ(defaults.keepIdle, 60s);
  EXPECT_EQ(defaults.maxIdle, 128u);
}

// Whole answers of every framing arrive piece by piece, and one connection carries the calls.
TEST(UpstreamClient, AnswersComeInPiecesOverOneKeptConnection) {
  const std::string song(300000, 's');
  MusicServer server({}, [&](HttpRequest& r, ResponseWriter& w) {
    if (r.target == "/chunked") {
      w.head(200, Headers());  // no length: the core sends it chunked
      for (int i = 0; i < 3; ++i) w.body(song.substr(i * 100000, 100000));
      return;
    }
    HttpResponse answer = textResponse(200, r.target == "/song" ? song : r.method + " " + r.target + " " + r.body);
    answer.headers.set("X-Seen", "yes");
    w.complete(std::move(answer));
  });
  Loop loop({.port = server.port()});
  const auto small = loop.call(get("/rest/ping.view?u=a"));
  ASSERT_FALSE(small.error) << small.error.message();
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "GET /rest/ping.view?u=a \n");
  EXPECT_EQ(small.headers.get("X-Seen"), "yes");
  for (const std::string target : {"/song", "/chunked"}) {
    const auto big = loop.call(get(target));
    ASSERT_FALSE(big.error) << target << ": " << big.error.message();
    EXPECT_EQ(big.body.size(), song.size() + (target == "/song" ? 1 : 0)) << target;
    EXPECT_LE(big.largestPiece, 16384u) << target;
    EXPECT_GE(big.pieces, 19) << target;
  }
  const auto posted = loop.call({.method = "POST", .target = "/rest/scrobble.view", .body = "id=1"});
  EXPECT_EQ(posted.body, "POST /rest/scrobble.view id=1\n");
  const auto head = loop.call({.method = "HEAD", .target = "/song"});
  ASSERT_FALSE(head.error) << head.error.message();
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(song.size() + 1));
  EXPECT_EQ(head.pieces, 0);
  const auto ports = server.ports();
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 1u) << "a call did not reuse the kept connection";
  EXPECT_EQ(loop.client().keptConnections(), 1u);
}

// The request's framing is the client's own: a Host, Content-Length or Transfer-Encoding among
// the caller's fields would let a caller's field decide where one request ends. A music server
// under a base path gets it before every path.
TEST(UpstreamClient, TheClientFramesEachRequestItself) {
  MusicServer server({}, [](HttpRequest& r, ResponseWriter& w) {
    std::string seen = r.method + " " + r.target + " host=" + r.headers.get("Host").value_or("-") +
                       " length=" + r.headers.get("Content-Length").value_or("-") +
                       " te=" + r.headers.get("Transfer-Encoding").value_or("-") +
                       " range=" + r.headers.get("Range").value_or("-") + " body=" + r.body;
    w.complete(textResponse(200, seen));
  });
  Loop loop({.address = "127.0.0.1", .port = server.port()});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string seen;
  };
  const Case cases[] = {
      {"POST",
       {{"Host", "elsewhere.example"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"Range", "bytes=0-"}},
       "id=1",
       "POST /rest/scrobble.view host=" + host + " length=4 te=- range=bytes=0- body=id=1\n"},
      {"POST", {}, "", "POST /rest/scrobble.view host=" + host + " length=0 te=- range=- body=\n"},
      {"GET", {{"content-length", "5"}}, "", "GET /rest/scrobble.view host=" + host + " length=- te=- range=- body=\n"},
  };
  for (const Case& c : cases) {
    UpstreamRequest request{.method = c.method, .target = "/rest/scrobble.view", .body = c.body};
    for (const auto& [name, value] : c.fields) request.headers.add(name, value);
    const auto seen = loop.call(request);
    ASSERT_FALSE(seen.error) << c.method << ": " << seen.error.message();
    EXPECT_EQ(seen.body, c.seen);
  }
  EXPECT_EQ(server.ports().size(), 3u) << "a request was sent twice or not at all";
  Loop based({.port = server.port(), .pathPrefix = "/navidrome"});
  EXPECT_EQ(based.call(get("/rest/ping.view?u=a")).body,
            "GET /navidrome/rest/ping.view?u=a host=" + host + " length=- te=- range=- body=\n");
}

// Past the cap, only connections that no call needed for a second are closed: a burst of calls
// wider than the cap finds its connections again in the next burst instead of opening new ones.
TEST(UpstreamClient, ConnectionsPastTheCapStayWhileCallsStillTakeThem) {
  MusicServer server({}, [](HttpRequest&, ResponseWriter& w) {
    std::this_thread::sleep_for(100ms);  // the burst's calls overlap
    w.complete(textResponse(200, "ok"));
  });
  asio::io_context io;
  ManualClock clock;
  UpstreamClient client(io.get_executor(), {.port = server.port(), .maxIdle = 2, .clock = &clock});
  UpstreamReader reader;
  reader.onHead = [](int, const Headers&) { return true; };
  reader.onBody = [](std::string_view) -> Task<bool> { co_return true; };
  const UpstreamRequest request = get("/rest/ping.view");
  const auto burst = [&](int calls) {
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            const Error failed = co_await client.call(Context::background(), request, reader);
            if (!failed) ++answered;
          },
          asio::detached);
    }
    io.restart();
    io.run();
    return answered;
  };
  ASSERT_EQ(burst(5), 5);
  EXPECT_EQ(client.keptConnections(), 5u);
  ASSERT_EQ(burst(5), 5);
  const std::vector<uint16_t> ports = server.ports();
  EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), 5u) << "the second burst opened new connections";
  clock.advance(1s);
  ASSERT_EQ(burst(1), 1);
  EXPECT_EQ(client.keptConnections(), 2u) << "connections unused for a second past the cap were kept";
}

// A kept connection is used again until it has been idle for the real 60 s, not from then on.
TEST(UpstreamClient, AConnectionIdleForSixtySecondsIsNotUsedAgain) {
  MusicServer server({}, [](HttpRequest&, ResponseWriter& w) { w.complete(textResponse(200, "ok")); });
  ManualClock clock;
  UpstreamOptions options{.port = server.port(), .clock = &clock};
  ASSERT_EQ(options.keepIdle, 60s);
  Loop loop(options);
  ASSERT_FALSE(loop.call(get("/rest/ping.view")).error);
  clock.advance(60s - 1ms);
  ASSERT_FALSE(loop.call(get("/rest/ping.view")).error);
  clock.advance(60s);
  ASSERT_FALSE(loop.call(get("/rest/ping.view")).error);
  const std::vector<uint16_t> ports = server.ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1], ports[0]) << "a connection idle for a millisecond under 60 s was not used again";
  EXPECT_NE(ports[2], ports[1]) << "a connection idle for 60 s was used again";
}

// A kept connection whose music server vanished without a word (a machine gone to sleep) is
// found by TCP's own probes, the first after 30 s of silence.
TEST(UpstreamClient, KeptConnectionsAreProbedAfterThirtySecondsOfSilence) {
  MusicServer server({}, [](HttpRequest&, ResponseWriter& w) { w.complete(textResponse(200, "ok")); });
  Loop loop({.port = server.port()});
  ASSERT_FALSE(loop.call(get("/rest/ping.view")).error);
  ASSERT_EQ(loop.client().keptConnections(), 1u);
  const std::string timers = tavlin::testing::socketTimers(server.ports().at(0));
  EXPECT_TRUE(tavlin::testing::keepAliveDueWithin30s(timers)) << timers;
}

// An answer the caller refuses (a redirect, say) ends the call with an error, and its
// connection, whose rest nobody read, is not kept.
TEST(UpstreamClient, ARefusedAnswerEndsTheCallAndItsConnection) {
  MusicServer server({}, [](HttpRequest&, ResponseWriter& w) { w.complete(textResponse(302, std::string(100000, 'x'))); });
  Loop loop({.port = server.port()});
  const auto refused = loop.call(get("/"), Context::background(), false);
  EXPECT_TRUE(refused.error);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.pieces, 0);
  EXPECT_EQ(loop.client().keptConnections(), 0u);
}

// The music server closes connections it kept idle; the next call finds one it cannot use and
// goes out on a new one instead of failing.
TEST(UpstreamClient, AConnectionTheMusicServerClosedIsReplaced) {
  HttpServerOptions options;
  options.idleTimeout = 100ms;
  MusicServer server(options, [](HttpRequest&, ResponseWriter& w) { w.complete(textResponse(200, "ok")); });
  Loop loop({.port = server.port()});
  ASSERT_FALSE(loop.call(get("/")).error);
  std::this_thread::sleep_for(1s);  // well past its idle limit, however loaded the machine
  const auto again = loop.call(get("/"));
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ(again.body, "ok\n");
  const auto ports = server.ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

// A music server that closes a kept connection just as the next request arrives: the request
// goes out again on a new connection, unless part of an answer had come (then the call fails,
// since the music server may have acted on it).
TEST(UpstreamClient, ARequestALostKeptConnectionNeverAnsweredIsSentAgain) {
  for (const bool answerBegun : {false, true}) {
    int port = 0;
    const int listener = tavlin::testing::listenOnFreePort(port);
    std::atomic<int> accepted = 0;
    std::thread music([&] {
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      auto readRequest = [](int fd) {
        std::string in;
        char buffer[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) return false;
          in.append(buffer, static_cast<size_t>(n));
        }
        return true;
      };
      const int first = ::accept(listener, nullptr, nullptr);
      ++accepted;
      readRequest(first);
      (void)!::write(first, ok.data(), ok.size());
      readRequest(first);  // the second request, on the kept connection
      if (answerBegun) (void)!::write(first, "HTTP/1.1 200 OK\r\n", 17);
      ::close(first);
      pollfd wait{.fd = listener, .events = POLLIN, .revents = 0};
      if (::poll(&wait, 1, 1000) != 1) return;
      const int second = ::accept(listener, nullptr, nullptr);
      ++accepted;
      readRequest(second);
      (void)!::write(second, ok.data(), ok.size());
      ::close(second);
    });
    Loop loop({.port = static_cast<uint16_t>(port)});
    ASSERT_FALSE(loop.call(get("/rest/ping.view")).error);
    const auto again = loop.call(get("/rest/ping.view"));
    music.join();
    ::close(listener);
    if (answerBegun) {
      EXPECT_TRUE(again.error);
      EXPECT_EQ(accepted, 1) << "sent again after part of an answer had come";
    } else {
      ASSERT_FALSE(again.error) << again.error.message();
      EXPECT_EQ(again.body, "ok");
      EXPECT_EQ(accepted, 2);
    }
  }
}

// TLS trusts the pinned certificate and nothing else, the system's roots included, and only for
// the address it names.
TEST(UpstreamClient, TlsTrustsOnlyThePinnedRoot) {
  const auto certificate = tavlin::testing::makeSelfSignedCertificate();
  MusicServer server(tlsServer(certificate), [](HttpRequest& r, ResponseWriter& w) {
    w.complete(textResponse(200, r.target));
  });
  Loop pinned({.port = server.port(), .pinnedRootPem = certificate.certPem});
  for (int i = 0; i < 2; ++i) {
    const auto answer = pinned.call(get("/rest/ping.view"));
    ASSERT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.body, "/rest/ping.view\n");
  }
  EXPECT_EQ(pinned.client().keptConnections(), 1u);
  Loop other({.port = server.port(), .pinnedRootPem = tavlin::testing::makeSelfSignedCertificate().certPem});
  const auto refused = other.call(get("/rest/ping.view"));
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error.message().find("TLS handshake"), std::string::npos) << refused.error.message();
  EXPECT_EQ(refused.status, 0);
  Loop plain({.port = server.port()});
  EXPECT_TRUE(plain.call(get("/")).error) << "plain HTTP to a TLS server";

  for (const std::string altName : {"IP:127.0.0.2", "DNS:music.example"}) {
    const auto elsewhere = tavlin::testing::makeSelfSignedCertificate(altName);
    MusicServer misnamed(tlsServer(elsewhere), [](HttpRequest&, ResponseWriter& w) { w.complete(textResponse(200, "")); });
    Loop pinnedElsewhere({.port = misnamed.port(), .pinnedRootPem = elsewhere.certPem});
    const auto answer = pinnedElsewhere.call(get("/rest/ping.view"));
    ASSERT_TRUE(answer.error) << altName << ": a certificate for another address was taken";
    EXPECT_NE(answer.error.message().find("TLS handshake"), std::string::npos) << answer.error.message();
  }
}

// A music server on OpenSSL itself, one connection at a time, each closed after its answer, which
// tells how the handshake went: "full" or "resumed", then the key exchange's group.
class HandshakeReporter {
 public:
  HandshakeReporter(int maxVersion, const tavlin::testing::Certificate& certificate) : maxVersion_(maxVersion) {
    serveWith(certificate);
    listenFd_ = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakeReporter() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

  // Later connections get this certificate from a context that knows none of the earlier sessions.
  void serveWith(const tavlin::testing::Certificate& certificate) {
    const auto loaded = TlsCertificate::fromPem(certificate.certPem, certificate.keyPem).value();
    Context context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    SSL_CTX_set_max_proto_version(context.get(), maxVersion_);
    SSL_CTX_use_certificate(context.get(), loaded->leaf.get());
    SSL_CTX_use_PrivateKey(context.get(), loaded->key.get());
    std::lock_guard lock(mu_);
    context_ = std::move(context);
  }

 private:
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

  void run() {
    while (!stop_) {
      pollfd ready{.fd = listenFd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      const timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::lock_guard lock(mu_);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    const int group = static_cast<int>(SSL_get_negotiated_group(ssl.get()));
    const std::string body = std::string(SSL_session_reused(ssl.get()) ? "resumed " : "full ") +
                             (group != NID_undef ? OBJ_nid2sn(group) : "-");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl.get());
  }

  const int maxVersion_;
  std::mutex mu_;
  Context context_{nullptr, &SSL_CTX_free};
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connections opened after the first resume the music server's session instead of a full
// handshake each, over TLS 1.2 and 1.3, and offer X25519 first whatever this machine's OpenSSL
// configuration puts first. A server that no longer knows the session gets a full handshake, in
// which the pinned root is checked again.
TEST(UpstreamClient, NewConnectionsResumeTheMusicServersSession) {
  const auto certificate = tavlin::testing::makeSelfSignedCertificate();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    HandshakeReporter server(version, certificate);
    Loop client({.port = server.port(), .pinnedRootPem = certificate.certPem});
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      const auto answer = client.call(get("/rest/ping.view"));
      ASSERT_FALSE(answer.error) << answer.error.message();
      seen.push_back(answer.body);
    }
    EXPECT_EQ(seen[0], "full X25519");
    EXPECT_EQ(seen[1].rfind("resumed ", 0), 0u) << seen[1];
    EXPECT_EQ(seen[2].rfind("resumed ", 0), 0u) << seen[2];

    server.serveWith(tavlin::testing::makeSelfSignedCertificate());
    const auto refused = client.call(get("/rest/ping.view"));
    ASSERT_TRUE(refused.error) << "a session let an unpinned certificate through: " << refused.body;
    EXPECT_NE(refused.error.message().find("TLS handshake"), std::string::npos) << refused.error.message();

    server.serveWith(certificate);
    const auto again = client.call(get("/rest/ping.view"));
    ASSERT_FALSE(again.error) << again.error.message();
    EXPECT_EQ(again.body, "full X25519");
  }
}

// The connect and head limits end a call that would otherwise wait; the caller's context ends
// one at once. None of them leaves a connection kept.
// A music server that never takes the connection is given up on after the real 4 s: a listener
// whose queue is full drops the client's SYN, which then waits as for a host that does not answer.
TEST(UpstreamClient, AConnectionNotTakenWithinFourSecondsFails) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;  // never accepted: they fill the queue
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(100ms);
  const UpstreamOptions options{.port = ntohs(address.sin_port)};
  ASSERT_EQ(options.connectTimeout, 4s);
  Loop loop(options);
  const auto started = std::chrono::steady_clock::now();
  const auto failed = loop.call(get("/"));
  const auto took = std::chrono::steady_clock::now() - started;
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error.message(), "connect: timed out");
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
}

TEST(UpstreamClient, TimeLimitsAndTheContextEndACall) {
  std::atomic<bool> release = false;
  MusicServer server({}, [&](HttpRequest& r, ResponseWriter& w) {
    while (!release && !r.context.done()) std::this_thread::sleep_for(10ms);
    w.complete(textResponse(200, "late"));
  });
  {
    Loop loop({.port = server.port(), .headTimeout = 300ms});
    const auto started = std::chrono::steady_clock::now();
    const auto late = loop.call(get("/"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(late.error);
    EXPECT_NE(late.error.message().find("timed out"), std::string::npos) << late.error.message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(loop.client().keptConnections(), 0u);
  }
  {
    Loop loop({.port = server.port()});
    auto [context, cancel] = withCancel(Context::background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto cancelled = loop.call(get("/"), context);
    canceller.join();
    EXPECT_EQ(cancelled.error, ErrCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(loop.client().keptConnections(), 0u);
  }
  release = true;
  {
    int port = 0;
    ::close(tavlin::testing::listenOnFreePort(port));  // nothing listens there now
    Loop loop({.port = static_cast<uint16_t>(port)});
    const auto refused = loop.call(get("/"));
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error.message().find("connect"), std::string::npos) << refused.error.message();
  }
}

}  // namespace
}  // namespace tavlin::net
