#include "net/http_server.h"

#include <arpa/inet.h>
#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/event.h"
#include "raw_http.h"
#include "temp_dir.h"
#include "tls_client.h"
#include "tls_fixture.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;
using tavlin::testing::RawConnection;
using tavlin::testing::requestText;

// A server on a free loopback port, serving until the fixture ends.
class Server {
 public:
  template <class Handler>  // whole answers (HttpHandler) or streamed ones (StreamHandler)
  Server(HttpServerOptions options, Handler handler) : server_(options, std::move(handler)) {
    const int fd = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this, fd] { result_ = server_.serve(fd); });
  }
  ~Server() { stop(); }
  Error stop() {
    server_.close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int port() const { return port_; }
  std::thread::id loopThread() const { return thread_.get_id(); }  // serve() runs the loop there

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
  Error result_;
};

HttpResponse echo(const HttpRequest& r) {
  HttpResponse out = textResponse(200, r.method + " " + r.target + " " + r.body + (r.bodyTooLarge ? " (cut)" : ""));
  return out;
}

TEST(HttpServer, KeepsConnectionAliveAcrossRequests) {
  Server server({}, echo);
  RawConnection c(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(requestText("GET", "/n" + std::to_string(i), {{"Host", "x"}})));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /n" + std::to_string(i) + " \n");
  }
}

TEST(HttpServer, PassesRawTargetHeadersBodyAndPeer) {
  std::string peer;
  std::string header;
  Server server({}, [&](const HttpRequest& r) {
    peer = r.peerAddress;
    header = r.headers.get("x-custom").value_or("");
    return echo(r);
  });
  auto r = tavlin::testing::httpExchange(
      server.port(), requestText("POST", "/a%2Fb?q", {{"Host", "x"}, {"X-Custom", "v"}}, "payload"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /a%2Fb?q payload\n");
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(header, "v");
}

TEST(HttpServer, LongBodyIsCutMarkedAndConnectionClosed) {
  HttpServerOptions options;
  options.maxBodyBytes = 16;
  Server server(options, echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(requestText("POST", "/", {{"Host", "x"}}, std::string(100, 'b'))));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("(cut)"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(HttpServer, OversizedHeadersGet431) {
  HttpServerOptions options;
  options.maxHeaderBytes = 256;
  Server server(options, echo);
  auto r = tavlin::testing::httpExchange(server.port(), requestText("GET", "/", {{"Host", "x"}, {"Big", std::string(1000, 'h')}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST(HttpServer, MalformedRequestGets400) {
  Server server({}, echo);
  auto r = tavlin::testing::httpExchange(server.port(), "NOT A REQUEST\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(HttpServer, SlowHeadersAreCutOffWithoutDelayingOthers) {
  HttpServerOptions options;
  options.readHeaderTimeout = 300ms;
  Server server(options, echo);

  // Many clients that send their headers a byte at a time and never finish.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  // A normal client is answered at once meanwhile.
  auto r = tavlin::testing::httpExchange(server.port(), requestText("GET", "/fast", {{"Host", "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& c : slow) c->send("E");
  for (auto& c : slow) EXPECT_TRUE(c->closedWithin(3s));
}

TEST(HttpServer, IdleKeptAliveConnectionIsClosed) {
  HttpServerOptions options;
  options.idleTimeout = 200ms;
  Server server(options, echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send(requestText("GET", "/", {{"Host", "x"}})));
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedWithin(3s));
}

TEST(HttpServer, ClientHangingUpEndsTheRequestContext) {
  Event started;
  Event ended;
  Server server({}, [&](const HttpRequest& r) {
    started.fire();
    r.context.wait();
    ended.fire();
    return textResponse(200, "late");
  });
  {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(requestText("GET", "/", {{"Host", "x"}})));
    auto timeout = withTimeout(Context::background(), 5s);
    ASSERT_TRUE(started.wait(timeout.context));
  }
  auto timeout = withTimeout(Context::background(), 5s);
  EXPECT_TRUE(ended.wait(timeout.context));
}

TEST(HttpServer, AfterSendRunsOnceTheAnswerIsOut) {
  std::atomic<bool> ran = false;
  Server server({}, [&](const HttpRequest&) {
    HttpResponse r;
    r.status = 204;
    r.afterSend = [&] { ran = true; };
    return r;
  });
  auto r = tavlin::testing::httpExchange(server.port(), requestText("POST", "/", {{"Host", "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->headers.count("content-length"), 0u);
  for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

TEST(HttpServer, ExpectContinueIsAnswered) {
  Server server({}, echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("body"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST / body\n");
}

// Framing that two parties could read differently is refused before any handler runs, and the
// connection closes, so what follows a refused head is never served as a request of its own.
struct FramingCase {
  const char* name;
  std::string head;  // up to and including the blank line
  int status;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, IsRefusedAndNothingBehindItIsServed) {
  std::atomic<int> served = 0;
  Server server({}, [&](const HttpRequest& r) {
    ++served;
    return echo(r);
  });
  RawConnection c(server.port());
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(GetParam().head + "0\r\n\r\n" + hidden));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_EQ(served, 0);
}

INSTANTIATE_TEST_SUITE_P(
    HttpServer, Framing,
    ::testing::Values(
        FramingCase{"Gzip", "POST /stop HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        FramingCase{"Deflate", "POST /stop HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate\r\n\r\n", 400},
        FramingCase{"ChunkedThenIdentity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
        FramingCase{"ChunkedThenGzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        FramingCase{"ChunkedTwice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        FramingCase{"ChunkedTwiceInTwoFields",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        FramingCase{"GzipUnderChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        FramingCase{"GzipUnderChunkedInTwoFields",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        FramingCase{"UnknownCodingWithLength",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n", 400},
        FramingCase{"ChunkedWithLength",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        FramingCase{"LengthAfterChunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        FramingCase{"UnknownCodingWithLengthOverTheLimit",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 99999999\r\n\r\n", 400},
        FramingCase{"EmptyCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n", 400},
        FramingCase{"ChunkedInHttp10", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        FramingCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        FramingCase{"TwoHostsOnAPost", "POST / HTTP/1.1\r\nHost: x\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, ChunkedBodyIsDecodedWhateverTheLetterCaseAndTrailersAreDropped) {
  Server server({}, echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                     "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /c abcde\n");
  // The connection stays usable.
  ASSERT_TRUE(c.send(requestText("GET", "/next", {{"Host", "x"}})));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next \n");
}

std::string chunkedWithTrailer(const std::string& trailer) {
  return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + trailer + "\r\n";
}

// A trailer section may be as large as a head (16 KiB in the host) and no larger: each field
// counts its name, its value and four bytes of separators.
TEST(HttpServer, TrailerSectionIsLimitedLikeAHead) {
  HttpServerOptions options;
  options.maxHeaderBytes = 16384;
  Server server(options, echo);
  const auto withValue = [](size_t n) { return "X: " + std::string(n, 'v') + "\r\n"; };
  auto fits = tavlin::testing::httpExchange(server.port(), chunkedWithTrailer(withValue(16384 - 5)));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  auto over = tavlin::testing::httpExchange(server.port(), chunkedWithTrailer(withValue(16384 - 4)));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
}

TEST(HttpServer, HugeTrailerFieldIsRefusedAndTheServerGoesOn) {
  Server server({}, echo);
  for (const std::string& trailer : {std::string(70000, 'n') + ": x\r\n", "X: " + std::string(70000, 'v') + "\r\n"}) {
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(chunkedWithTrailer(trailer)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closedWithin(2s));
  }
  auto after = tavlin::testing::httpExchange(server.port(), requestText("GET", "/", {{"Host", "x"}}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Small trailer lines without end: the connection is cut once they pass the bound of the read
// buffer (what the socket buffers hold on the way is all that is ever sent).
TEST(HttpServer, EndlessTrailerIsCut) {
  Server server({}, echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"));
  const std::string lines = [] {
    std::string out;
    for (int i = 0; i < 1000; ++i) out += "T: v\r\n";
    return out;
  }();
  size_t sent = 0;
  while (sent < (256u << 20) && c.send(lines)) sent += lines.size();
  EXPECT_LT(sent, 256u << 20) << "the connection was never cut";
}

// However many requests block in their handlers, a further one is served at once.
TEST(HttpServer, LongRequestsDoNotDelayOthers) {
  Event release;
  std::atomic<int> blocked = 0;
  Server server({}, [&](const HttpRequest& r) {
    if (r.target == "/block") {
      ++blocked;
      release.wait(r.context);
    }
    return echo(r);
  });
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(waiting.back()->send(requestText("GET", "/block", {{"Host", "x"}})));
  }
  for (int i = 0; i < 500 && blocked < 32; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 32);
  auto r = tavlin::testing::httpExchange(server.port(), requestText("GET", "/quick", {{"Host", "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /quick \n");
  release.fire();
  for (auto& c : waiting) EXPECT_TRUE(c->read());
}

// Request bodies in memory are bounded over all connections, at the real defaults (64 MiB in
// all, bodies of up to 1 MiB), counting what has arrived: 64 whole bodies held by their running
// handlers take it all; a 65th body is not read to its end (its handler does not start) until
// one is given back, and a request without a body is served meanwhile. A client that hangs up
// mid-body gives back what it had. The connections are spread over four loops: the bound is
// the server's, not each loop's.
TEST(HttpServer, BodiesInMemoryAreBoundedOverAllConnections) {
  HttpServerOptions defaults;
  ASSERT_EQ(defaults.maxBufferedBodyBytes, size_t{64} << 20);
  ASSERT_EQ(defaults.maxBodyBytes, size_t{1} << 20);
  defaults.eventLoops = 4;
  std::counting_semaphore<1024> permits(0);
  std::atomic<int> holding = 0, entered = 0;
  Server server(defaults, [&](const HttpRequest& r) {
    if (r.target == "/upload") {
      ++entered;
      ++holding;
      permits.acquire();
      --holding;
    }
    return textResponse(200, std::to_string(r.body.size()));
  });
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b');
  const auto holdingBecomes = [&](int n, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; holding != n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return holding == n;
  };

  std::vector<std::unique_ptr<RawConnection>> holders;
  for (size_t i = 0; i < defaults.maxBufferedBodyBytes / defaults.maxBodyBytes; ++i) {
    holders.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(holders.back()->send(upload)) << "holder " << i;
  }
  ASSERT_TRUE(holdingBecomes(64, 10s)) << holding;
  RawConnection late(server.port());
  ASSERT_TRUE(late.send(upload));
  EXPECT_FALSE(holdingBecomes(65, 1500ms)) << "a body was let in beyond the bound";

  const auto bodiless = tavlin::testing::httpExchange(server.port(), requestText("GET", "/", {{"Host", "x"}}));
  ASSERT_TRUE(bodiless);
  EXPECT_EQ(bodiless->status, 200);

  // One handler returns: its room passes to the body waiting, whose handler then starts.
  ASSERT_EQ(entered, 64);
  permits.release(1);
  for (int i = 0; i < 500 && entered < 65; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entered, 65) << "the waiting body was not read";
  EXPECT_TRUE(holdingBecomes(64, 5s));

  // Another returns; a client that hangs up halfway through its body gives its part back, so
  // that a whole body still fits in what is free.
  permits.release(1);
  ASSERT_TRUE(holdingBecomes(63, 5s));
  {
    RawConnection partial(server.port());
    ASSERT_TRUE(partial.send(upload.substr(0, 600000)));
    std::this_thread::sleep_for(300ms);
  }
  RawConnection next(server.port());
  ASSERT_TRUE(next.send(upload));
  EXPECT_TRUE(holdingBecomes(64, 5s)) << "the room of the body that broke off did not come back";
  EXPECT_EQ(entered, 66);
  permits.release(1024);
}

// Every way a request can end gives back its request slot and its body's room exactly once:
// with room for one request and one body at a time, a leak would stop the server at the next
// request, and a double return would let two handlers run at once, also when the connections
// land on different loops.
TEST(HttpServer, EveryWayARequestEndsGivesItsRoomBack) {
  HttpServerOptions options;
  options.eventLoops = 4;
  options.maxActiveRequests = 1;
  options.maxBufferedBodyBytes = 64;
  options.maxBodyBytes = 64;
  std::atomic<int> running = 0, most = 0;
  Event entered;
  Server server(options, [&](HttpRequest& r, ResponseWriter& w) {
    const int now = ++running;
    most = std::max(most.load(), now);
    if (r.target == "/throw") {
      --running;
      throw 42;
    }
    if (r.target == "/hang") {
      entered.fire();
      r.context.wait();
    } else if (r.target == "/abort") {
      Headers h;
      h.add("Content-Length", "10");
      w.head(200, h);
      w.body("half");
      w.abort();
    } else if (r.target == "/silent") {
      // returns without answering
    } else {
      w.complete(textResponse(200, r.body));
    }
    --running;
  });
  auto fresh = [&](const std::string& target, const std::string& body = "") {
    return tavlin::testing::httpExchange(server.port(), requestText("POST", target, {{"Host", "x"}}, body));
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(fresh("/", std::string(64, 'b')));
    EXPECT_EQ(fresh("/throw", "x")->status, 500);
    EXPECT_EQ(fresh("/silent", "x")->status, 500);
    EXPECT_FALSE(fresh("/abort", "x"));  // cut, not a whole answer
    {
      RawConnection c(server.port());
      ASSERT_TRUE(c.send(requestText("POST", "/hang", {{"Host", "x"}}, "body")));
      auto timeout = withTimeout(Context::background(), 5s);
      ASSERT_TRUE(entered.wait(timeout.context));
    }  // hangs up while its handler runs
    {
      RawConnection c(server.port());
      ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\nonly part"));
    }  // hangs up in the middle of its body
    const auto after = fresh("/", "ok");
    ASSERT_TRUE(after) << "round " << round;
    EXPECT_EQ(after->body, "ok\n");
  }
  EXPECT_EQ(most, 1);
}

TEST(HttpServer, ThrowingHandlerGets500AndTheServerGoesOn) {
  Server server({}, [](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/throw") throw 42;
    return echo(r);
  });
  auto r = tavlin::testing::httpExchange(server.port(), requestText("GET", "/throw", {{"Host", "x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto after = tavlin::testing::httpExchange(server.port(), requestText("GET", "/", {{"Host", "x"}}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(HttpServer, CloseBeforeServeMakesServeReturnAtOnce) {
  HttpServer server({}, echo);
  server.close();
  int port = 0;
  EXPECT_TRUE(is(server.serve(tavlin::testing::listenOnFreePort(port)), ErrServerClosed));
}


// Over TLS with HTTP/2 offered, on a self-signed certificate for 127.0.0.1.
HttpServerOptions tlsOptions() {
  static const auto certificate = [] {
    const auto made = tavlin::testing::makeSelfSignedCertificate();
    return TlsCertificate::fromPem(made.certPem, made.keyPem).value();
  }();
  HttpServerOptions options;
  options.tls = TlsOptions{.select = [](const TlsHello&) { return std::optional<TlsChoice>(TlsChoice{.certificate = certificate}); }};
  return options;
}

std::string settingsFrame(uint16_t id, uint32_t value) {
  std::string payload(6, '\0');
  payload[0] = static_cast<char>(id >> 8);
  payload[1] = static_cast<char>(id);
  for (int i = 0; i < 4; ++i) payload[2 + i] = static_cast<char>(value >> (24 - 8 * i));
  return tavlin::testing::h2::frame(tavlin::testing::h2::SETTINGS, 0, 0, payload);
}

std::string windowUpdate(uint32_t stream, uint32_t increment) {
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(increment >> (24 - 8 * i));
  return tavlin::testing::h2::frame(tavlin::testing::h2::WINDOW_UPDATE, 0, stream, payload);
}

// HTTP/2: afterSend runs once the answer's last bytes have gone out, as over HTTP/1.1; a client
// whose flow-control window is closed has been sent no body yet, so it has not run.
// Closing the server ends serve() and the context of every running request, whichever way the
// request came, and closes its connection.
TEST(HttpServer, CloseEndsServeAndRunningRequests) {
  namespace h2 = tavlin::testing::h2;
  for (const std::string way : {"HTTP/1.1", "HTTP/1.1 over TLS", "HTTP/2"}) {
    Event started, ended;
    std::atomic<bool> cancelled = false;
    auto server = std::make_unique<Server>(way == "HTTP/1.1" ? HttpServerOptions{} : tlsOptions(), [&](const HttpRequest& r) {
      started.fire();
      cancelled = r.context.sleepFor(10s);
      ended.fire();
      return textResponse(200, "stopped");
    });
    std::optional<RawConnection> plain;
    std::optional<tavlin::testing::TlsClient> tls;
    if (way == "HTTP/1.1") {
      plain.emplace(server->port());
      ASSERT_TRUE(plain->send(requestText("GET", "/", {{"Host", "x"}})));
    } else if (way == "HTTP/1.1 over TLS") {
      tls.emplace(server->port(), tavlin::testing::TlsClientOptions{.protocols = {"http/1.1"}});
      ASSERT_TRUE(tls->send(requestText("GET", "/", {{"Host", "x"}})));
    } else {
      tls.emplace(server->port(), tavlin::testing::TlsClientOptions{.protocols = {"h2"}});
      ASSERT_TRUE(tls->send(std::string(h2::kPreface) + settingsFrame(0x4, 1 << 16) +
                            h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1,
                                      h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}}))));
    }
    auto timeout = withTimeout(Context::background(), 5s);
    ASSERT_TRUE(started.wait(timeout.context)) << way;
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(is(server->stop(), ErrServerClosed)) << way;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s) << way << ": the running request held the close";
    EXPECT_TRUE(cancelled) << way << ": the request's context did not end with the server";
    EXPECT_TRUE(plain ? plain->closedWithin(3s) : tls->closedWithin(3s)) << way;
  }
}

TEST(HttpServer, Http2AfterSendWaitsUntilTheAnswerIsOut) {
  namespace h2 = tavlin::testing::h2;
  std::atomic<bool> ran = false;
  Server server(tlsOptions(), [&](const HttpRequest&) {
    HttpResponse r = textResponse(200, std::string(100000, 'a'));
    r.afterSend = [&] { ran = true; };
    return r;
  });
  tavlin::testing::TlsClient client(server.port(), {.protocols = {"h2"}});
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client.protocol(), "h2");
  ASSERT_TRUE(client.send(std::string(h2::kPreface) + settingsFrame(0x4, 0) +
                          h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1,
                                    h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}}))));
  std::string received = client.readSome(1, 500ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ran) << "ran before any of the body was sent";
  ASSERT_TRUE(client.send(windowUpdate(0, 1 << 20) + windowUpdate(1, 1 << 20)));
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) {
    received += client.readSome(1, 100ms);
    for (const auto& f : h2::frames(received)) {
      ended = ended || (f.type == h2::DATA && f.stream == 1 && (f.flags & h2::END_STREAM));
    }
  }
  ASSERT_TRUE(ended);
  for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}


// Answers held in memory are bounded over all connections, at the real 64 MiB: HTTP/2 streams
// whose windows stay shut keep their answers waiting; once they hold 64 MiB, the next handler
// waits to hand its answer over (as for a slow client of its own), and goes on as soon as a
// client that held some leaves.
TEST(HttpServer, AnswersInMemoryAreBoundedOverAllConnections) {
  namespace h2 = tavlin::testing::h2;
  const HttpServerOptions options = tlsOptions();
  ASSERT_EQ(options.maxBufferedAnswerBytes, size_t{64} << 20);
  std::atomic<int> handedOver = 0;
  Server server(options, [&](HttpRequest&, ResponseWriter& w) {
    HttpResponse r;
    r.body.assign(size_t{1} << 20, 'a');
    w.complete(std::move(r));
    ++handedOver;
  });
  const auto requests = [](int count) {
    std::string out = std::string(h2::kPreface) + settingsFrame(0x4, 0);  // every stream's window shut
    for (int i = 0; i < count; ++i) {
      out += h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1 + 2 * i,
                       h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}}));
    }
    return out;
  };
  const auto waitFor = [&](int count, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; handedOver < count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return handedOver.load();
  };
  auto holder = std::make_unique<tavlin::testing::TlsClient>(server.port(), tavlin::testing::TlsClientOptions{.protocols = {"h2"}});
  ASSERT_TRUE(holder->ok());
  ASSERT_TRUE(holder->send(requests(64)));
  ASSERT_EQ(waitFor(64, 10s), 64) << "64 answers of 1 MiB fit";
  tavlin::testing::TlsClient later(server.port(), {.protocols = {"h2"}});
  ASSERT_TRUE(later.ok());
  ASSERT_TRUE(later.send(requests(4)));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(handedOver, 64) << "answers beyond the 64 MiB were taken into memory";
  holder.reset();  // the client that held them all leaves
  EXPECT_EQ(waitFor(68, 10s), 68) << "what the client that left held was not given back";
}

// What an answer holds of the budget goes back once its bytes are out, streamed or whole: more
// than 64 MiB of answers, one after another, never wait for it.
TEST(HttpServer, AnswersGiveTheirMemoryBackOnceWritten) {
  Server server({}, [&](HttpRequest& r, ResponseWriter& w) {
    const std::string piece(size_t{1} << 20, 'b');
    if (r.target == "/whole") {
      HttpResponse whole;
      whole.body = piece;
      return w.complete(std::move(whole));
    }
    Headers h;
    h.set("Content-Length", std::to_string(2 * piece.size()));
    if (w.head(200, h) && w.body(piece)) w.body(piece);
  });
  RawConnection c(server.port());
  for (int i = 0; i < 48; ++i) {
    const std::string target = i % 2 == 0 ? "/whole" : "/streamed";
    ASSERT_TRUE(c.send(requestText("GET", target, {{"Host", "x"}})));
    auto answer = c.read(5s);
    ASSERT_TRUE(answer) << "answer " << i << " (" << target << ") did not come";
    ASSERT_EQ(answer->body.size(), (target == "/whole" ? 1u : 2u) << 20);
  }
}

// HTTP/2's limits are kept on the server's clock, each at its real value: a connection without a
// request is sent away after the 4 s header time, one idle after its requests after 30 s; a
// stream whose head does not end is reset after 4 s, one whose body does not end after 10 s;
// an answer whose window stays shut ends the connection after 60 s. Nothing happens a
// millisecond before.
TEST(HttpServer, Http2LimitsRunOnTheServersClock) {
  namespace h2 = tavlin::testing::h2;
  enum class Outcome { goAway, reset, closed };
  const auto get = [](uint32_t stream, uint8_t flags, const std::string& path) {
    return h2::frame(h2::HEADERS, flags, stream,
                     h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", path}}));
  };
  struct Case {
    const char* name;
    std::string frames;  // after the preface
    std::chrono::milliseconds limit;
    Outcome outcome;
  };
  const Case cases[] = {
      {"no request", "", 4s, Outcome::goAway},
      {"idle after a request", get(1, h2::END_HEADERS | h2::END_STREAM, "/small"), 30s, Outcome::goAway},
      {"a head that does not end", get(1, h2::END_STREAM, "/small"), 4s, Outcome::reset},
      {"a body that does not end", get(1, h2::END_HEADERS, "/small"), 10s, Outcome::reset},
      {"an answer whose window stays shut", settingsFrame(0x4, 0) + get(1, h2::END_HEADERS | h2::END_STREAM, "/large"), 60s,
       Outcome::closed},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    HttpServerOptions options = tlsOptions();
    options.clock = &clock;
    Server server(options, [](const HttpRequest& r) { return textResponse(200, std::string(r.target == "/large" ? 100000 : 10, 'a')); });
    tavlin::testing::TlsClient client(server.port(), {.protocols = {"h2"}});
    ASSERT_TRUE(client.ok()) << c.name;
    // A client's preface ends with its SETTINGS (here empty unless the case has its own).
    const std::string settings = c.frames.starts_with(settingsFrame(0x4, 0)) ? "" : h2::frame(h2::SETTINGS, 0, 0, "");
    ASSERT_TRUE(client.send(std::string(h2::kPreface) + settings + c.frames)) << c.name;
    std::string received;
    const auto seen = [&](std::chrono::milliseconds within) {
      for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
        const auto from = std::chrono::steady_clock::now();
        received += client.readSome(size_t{1} << 30, 100ms);
        for (const auto& f : h2::frames(received)) {
          if ((c.outcome == Outcome::goAway && f.type == h2::GOAWAY) || (c.outcome == Outcome::reset && f.type == h2::RST_STREAM)) {
            return true;
          }
        }
        // readSome comes back before its time only when the connection has closed.
        if (std::chrono::steady_clock::now() - from < 90ms) return c.outcome == Outcome::closed;
      }
      return false;
    };
    EXPECT_FALSE(seen(300ms)) << c.name << ": before any time passed";
    clock.advance(c.limit - 1ms);
    EXPECT_FALSE(seen(300ms)) << c.name << ": a millisecond early";
    clock.advance(1ms);
    EXPECT_TRUE(seen(3s)) << c.name << ": not at its limit";
  }
}

// Requests the server is told never block are answered on the connection's loop, with no
// hand-over to a worker thread; the others still run on a worker of their own. One answered on
// the loop may stream more than a handler may otherwise leave waiting (a quarter megabyte):
// it never waits for the loop that runs it.
TEST(HttpServer, HandlersThatNeverBlockRunOnTheLoop) {
  HttpServerOptions options;
  options.eventLoops = 1;  // the thread that calls serve() runs it
  options.answersOnLoop = [](const HttpRequest& r) { return r.target.starts_with("/quick"); };
  std::mutex mu;
  std::map<std::string, std::thread::id> ranOn;
  Server server(options, [&](HttpRequest& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      ranOn[r.target] = std::this_thread::get_id();
    }
    if (r.target != "/quick/large") return w.complete(textResponse(200, r.target));
    Headers h;
    h.set("Content-Length", std::to_string(5 * 100000));
    w.head(200, h);
    for (int i = 0; i < 5; ++i) w.body(std::string(100000, static_cast<char>('a' + i)));
  });
  RawConnection c(server.port());
  for (const std::string target : {"/quick", "/pooled", "/quick/large"}) {
    ASSERT_TRUE(c.send(requestText("GET", target, {{"Host", "x"}})));
    auto answer = c.read(5s);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->body.size(), target == "/quick/large" ? 500000u : target.size() + 1) << target;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(ranOn["/quick"], server.loopThread());
  EXPECT_EQ(ranOn["/quick/large"], server.loopThread());
  EXPECT_NE(ranOn["/pooled"], server.loopThread());
}

// Handlers on the loop for the tests below: "/stream/N" hands over N pieces of 128 KiB, asking
// for room before each; "/worker" is left to the worker threads; anything else is answered whole.
struct LoopRecord {
  std::atomic<size_t> handedOver = 0;  // body bytes, over every stream
  std::atomic<int> streamsEnded = 0;
  std::mutex mu;
  std::map<std::string, std::thread::id> ranOn;
};

class RecordingLoopHandler final : public LoopHandler {
 public:
  explicit RecordingLoopHandler(LoopRecord& record) : record_(record) {}
  bool takes(const HttpRequest& r) const override { return r.target != "/worker"; }
  Task<void> serve(HttpRequest& r, LoopWriter& w) override {
    {
      std::lock_guard lock(record_.mu);
      record_.ranOn[r.target] = std::this_thread::get_id();
    }
    if (!r.target.starts_with("/stream/")) {
      w.complete(textResponse(200, r.target));
      co_return;
    }
    constexpr size_t kPiece = 128 * 1024;
    const int pieces = std::stoi(r.target.substr(8));
    Headers h;
    h.set("Content-Length", std::to_string(pieces * kPiece));
    w.head(200, h);
    for (int i = 0; i < pieces; ++i) {
      const bool room = co_await w.room(kPiece);
      if (!room || !w.body(std::string(kPiece, static_cast<char>('a' + i % 26)))) break;
      record_.handedOver += kPiece;
    }
    ++record_.streamsEnded;
  }

 private:
  LoopRecord& record_;
};

HttpServerOptions withRecordingLoopHandlers(HttpServerOptions options, LoopRecord& record) {
  options.loopHandlers = [&record](const LoopExecutor&) {
    return std::make_unique<RecordingLoopHandler>(record);
  };
  return options;
}

// What `count` settles at: the value once it stopped changing for a while.
size_t settled(const std::atomic<size_t>& count) {
  size_t last = count;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(300ms);
    if (count == last) return last;
    last = count;
  }
  return last;
}

// A handler on the loop waits for its slow client there, without holding the loop: the one loop
// goes on serving other connections, the handler hands over no more than the client and the
// sockets take, and it keeps its request's slot until it returns.
TEST(HttpServer, LoopHandlersWaitForTheirClientWithoutHoldingTheLoop) {
  HttpServerOptions options;
  options.eventLoops = 1;
  options.maxActiveRequests = 2;
  LoopRecord record;
  Server server(withRecordingLoopHandlers(options, record), [&](const HttpRequest& r) {
    std::lock_guard lock(record.mu);
    record.ranOn[r.target] = std::this_thread::get_id();
    return textResponse(200, "worker");
  });
  constexpr size_t kWhole = 256 * 128 * 1024;  // 32 MiB: more than the sockets between hold
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.send(requestText("GET", "/stream/256", {{"Host", "x"}})));
  const size_t held = settled(record.handedOver);
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, kWhole / 2) << "the handler ran ahead of its client";

  for (const std::string target : {"/quick", "/worker", "/again"}) {
    RawConnection other(server.port());
    ASSERT_TRUE(other.send(requestText("GET", target, {{"Host", "x"}})));
    const auto answer = other.read(5s);
    ASSERT_TRUE(answer) << target << ": the waiting handler held the loop or a slot it no longer had";
  }
  {
    std::lock_guard lock(record.mu);
    EXPECT_EQ(record.ranOn["/stream/256"], server.loopThread());
    EXPECT_EQ(record.ranOn["/quick"], server.loopThread());
    EXPECT_NE(record.ranOn["/worker"], server.loopThread());
  }

  // Both slots taken by waiting handlers: a third request waits until one of them returns.
  RawConnection second(server.port());
  ASSERT_TRUE(second.send(requestText("GET", "/stream/256", {{"Host", "x"}})));
  RawConnection third(server.port());
  ASSERT_TRUE(third.send(requestText("GET", "/third", {{"Host", "x"}})));
  EXPECT_FALSE(third.read(1s)) << "a handler on the loop gave its slot back before it returned";
  const auto whole = slow.read(30s);
  ASSERT_TRUE(whole) << "the slow client never got its answer";
  EXPECT_EQ(whole->body.size(), kWhole);
  EXPECT_EQ(whole->body.substr(kWhole - 3), "vvv") << "the last piece is not the 256th";
  EXPECT_TRUE(third.read(5s)) << "the slot was not given back when the handler returned";
}

// Handlers on the loop wait for the answers' memory without a thread, and within the real
// 64 MiB: with every window shut, 300 streams that could each hold more than a quarter
// megabyte stop at the budget, and go on once a client that held some of it leaves.
TEST(HttpServer, LoopHandlersStayWithinTheAnswersMemory) {
  namespace h2 = tavlin::testing::h2;
  const HttpServerOptions base = tlsOptions();
  ASSERT_EQ(base.maxBufferedAnswerBytes, size_t{64} << 20);
  LoopRecord record;
  Server server(withRecordingLoopHandlers(base, record), [](const HttpRequest&) { return textResponse(200, ""); });
  std::string out = std::string(h2::kPreface) + settingsFrame(0x4, 0);  // every stream's window shut
  for (int i = 0; i < 100; ++i) {
    out += h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1 + 2 * i,
                     h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/stream/8"}}));
  }
  std::vector<std::unique_ptr<tavlin::testing::TlsClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<tavlin::testing::TlsClient>(server.port(), tavlin::testing::TlsClientOptions{.protocols = {"h2"}}));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(clients.back()->send(out));
  }
  const size_t held = settled(record.handedOver);
  EXPECT_LE(held, size_t{64} << 20) << "answers beyond the 64 MiB were taken into memory";
  EXPECT_GE(held, (size_t{64} << 20) - 128 * 1024) << "the handlers stopped short of the budget";
  clients.front().reset();  // it held a third of it
  EXPECT_GT(settled(record.handedOver), held) << "what the client that left held was not given back";
  EXPECT_EQ(record.streamsEnded, 100) << "the streams of the client that left did not end";
}

// The ways a handler on the loop may answer, each named by its target; "/endless" streams 64 KiB
// pieces, asking for room before each, until the client is gone, and then tells `ended`.
class AnsweringLoopHandler final : public LoopHandler {
 public:
  explicit AnsweringLoopHandler(std::function<void(const std::string&)> ended = nullptr) : ended_(std::move(ended)) {}
  bool takes(const HttpRequest& r) const override { return r.target.starts_with("/loop/"); }
  Task<void> serve(HttpRequest& r, LoopWriter& w) override {
    const std::string_view what = std::string_view(r.target).substr(6);
    const auto length = [](size_t n) {
      Headers h;
      h.set("Content-Length", std::to_string(n));
      return h;
    };
    if (what == "whole") {
      w.complete(textResponse(200, "whole"));
    } else if (what == "chunked") {
      w.head(200, {});
      for (const std::string_view piece : {"ab", "cd"}) {
        if (!co_await w.room(piece.size())) co_return;
        w.body(piece);
      }
    } else if (what == "cut") {
      w.head(200, length(10));
      if (!co_await w.room(3)) co_return;
      w.body("abc");
      co_await w.room(0);  // what was handed over goes out
      w.abort();
    } else if (what == "cut-at-once") {
      w.head(200, length(10));
      w.body("abc");
      w.abort();
    } else if (what == "sized") {
      w.head(200, length(4000));
      const std::string piece(4000, 's');
      if (!co_await w.room(piece.size())) co_return;
      w.body(piece);
    } else if (what == "overlong") {
      w.head(200, length(2));
      w.body("abcd");
    } else if (what == "throws") {
      throw std::runtime_error("handler failed");
    } else if (what == "endless") {
      Headers h;
      h.add("Content-Type", "audio/mpeg");
      w.head(200, h);
      const std::string piece(65536, 's');
      while (co_await w.room(piece.size()) && w.body(piece)) {
      }
      if (ended_) ended_(r.target);
    }
    // "silent": no answer at all.
  }

 private:
  std::function<void(const std::string&)> ended_;
};

// A handler on the loop writes its answer to an HTTP/1.1 connection itself: the bytes on the wire
// for each way it may answer, and whether the connection carries the next request (a pipelined
// one that closes it, so that everything the server sends can be read to the end).
TEST(HttpServer, LoopHandlersFrameTheirAnswersOnTheConnection) {
  HttpServerOptions options = tlsOptions();
  options.loopHandlers = [](const LoopExecutor&) { return std::make_unique<AnsweringLoopHandler>(); };
  Server server(options, [](const HttpRequest&) { return textResponse(200, "next"); });
  // textResponse's answer on the wire; a HEAD's without the body.
  const auto text = [](const std::string& status, const std::string& body, bool head = false) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + (head ? "" : body);
  };
  const std::string next = text("200 OK", "next\n");
  const std::string error500 = text("500 Internal Server Error", "Internal Server Error\n");
  const std::string length10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    std::string method, target, wire;
  };
  const std::vector<Case> cases = {
      {"GET", "/loop/whole", text("200 OK", "whole\n") + next},
      {"HEAD", "/loop/whole", text("200 OK", "whole\n", true) + next},
      {"GET", "/loop/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n" + next},
      {"GET", "/loop/silent", error500 + next},
      {"GET", "/loop/throws", error500 + next},
      // Cut: what went out stays unfinished, and nothing follows.
      {"GET", "/loop/cut", length10 + "abc"},
      {"GET", "/loop/cut-at-once", ""},
      // More than the length announced: the connection can no longer be framed.
      {"GET", "/loop/overlong", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    tavlin::testing::TlsClient client(server.port(), {.protocols = {"http/1.1"}});
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(requestText(c.method, c.target, {{"Host", "x"}}) +
                            requestText("GET", "/next", {{"Host", "x"}, {"Connection", "close"}})));
    std::string wire = client.readUntilClosed(5s);
    // The closing answer says so; the case's own never does.
    const std::string closing = "Connection: close\r\n";
    if (const size_t at = wire.find(closing); at != std::string::npos) wire.erase(at, closing.size());
    EXPECT_EQ(wire, c.wire) << c.method << " " << c.target;
  }
}

// Each connection stays on the loop that accepted it, and the loops accept side by side: while
// one loop is held (by a handler that breaks its promise not to block), another connection is
// accepted and answered by another loop.
TEST(HttpServer, ConnectionsAreServedByEveryLoop) {
  HttpServerOptions options;
  options.eventLoops = 2;
  options.answersOnLoop = [](const HttpRequest&) { return true; };
  Event holding, release;
  std::mutex mu;
  std::map<std::string, std::thread::id> ranOn;
  Server server(options, [&](const HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      ranOn[r.target] = std::this_thread::get_id();
    }
    if (r.target == "/hold") {
      holding.fire();
      auto limit = withTimeout(Context::background(), 10s);
      release.wait(limit.context);
    }
    return textResponse(200, r.target);
  });
  RawConnection held(server.port());
  ASSERT_TRUE(held.send(requestText("GET", "/hold", {{"Host", "x"}})));
  auto timeout = withTimeout(Context::background(), 5s);
  ASSERT_TRUE(holding.wait(timeout.context));
  RawConnection other(server.port());
  ASSERT_TRUE(other.send(requestText("GET", "/other", {{"Host", "x"}})));
  const auto answer = other.read(5s);
  ASSERT_TRUE(answer) << "no other loop took the connection";
  ASSERT_TRUE(other.send(requestText("GET", "/again", {{"Host", "x"}})));
  ASSERT_TRUE(other.read(5s));
  release.fire();
  ASSERT_TRUE(held.read(5s));
  std::lock_guard lock(mu);
  EXPECT_NE(ranOn["/other"], ranOn["/hold"]);
  EXPECT_EQ(ranOn["/again"], ranOn["/other"]) << "a connection moved between loops";
}

// Connections are spread over the loops by how many each serves, not by which loop happens to
// wake first: eight connections opened one after another while the others stay open land four
// on each of two loops.
TEST(HttpServer, ConnectionsGoToTheLoopThatServesTheFewest) {
  HttpServerOptions options;
  options.eventLoops = 2;
  options.answersOnLoop = [](const HttpRequest&) { return true; };
  std::mutex mu;
  std::map<std::thread::id, int> served;
  Server server(options, [&](const HttpRequest& r) {
    std::lock_guard lock(mu);
    ++served[std::this_thread::get_id()];
    return textResponse(200, r.target);
  });
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(open.back()->send(requestText("GET", "/" + std::to_string(i), {{"Host", "x"}})));
    ASSERT_TRUE(open.back()->read(5s)) << i;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(served.size(), 2u) << "one loop served every connection";
  for (const auto& [thread, count] : served) EXPECT_EQ(count, 4);
}

// A client that hangs up over TLS sends close_notify before (or without) its FIN: the running
// request ends at once, over HTTP/1.1, also when the close_notify came in the same segment as the
// request (read ahead with it, it waits inside OpenSSL where the socket does not show it), and a
// pipelined request, later or with the first, is not taken for a hang-up.
TEST(HttpServer, ATlsCloseNotifyEndsTheRunningRequest) {
  const struct {
    const char* name;
    bool withTheRequest;  // in one segment with the request, else half a second into the call
    bool hangUp;          // a close_notify, else the next request
  } cases[] = {
      {"a close_notify later", false, true},
      {"a close_notify with the request", true, true},
      {"a pipelined request later", false, false},
      {"a pipelined request with the first", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event started, ended;
    std::atomic<bool> cancelled = false;
    Server server(tlsOptions(), [&](const HttpRequest& r) {
      if (r.target == "/slow") {
        started.fire();
        cancelled = r.context.sleepFor(10s);
        ended.fire();
      }
      return textResponse(200, "done");
    });
    tavlin::testing::TlsClient client(server.port(), {.protocols = {"http/1.1"}});
    ASSERT_TRUE(client.ok());
    auto then = [&] { return c.hangUp ? client.closeNotify() : client.send(requestText("GET", "/next", {{"Host", "x"}})); };
    auto waitFor = [](Event& e, std::chrono::milliseconds limit) {
      auto [context, cancel] = withTimeout(Context::background(), limit);
      return e.wait(context);
    };
    if (c.withTheRequest) client.cork(true);
    ASSERT_TRUE(client.send(requestText("GET", "/slow", {{"Host", "x"}})));
    if (c.withTheRequest) {
      ASSERT_TRUE(then());
      client.cork(false);
    }
    ASSERT_TRUE(waitFor(started, 5000ms));
    if (!c.withTheRequest) {
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(then());
    }
    if (c.hangUp) {
      EXPECT_TRUE(waitFor(ended, 2000ms)) << "the call ran on after the client's close_notify";
      EXPECT_TRUE(cancelled);
    } else {
      EXPECT_FALSE(waitFor(ended, 1000ms)) << "a pipelined request was taken for a hang-up";
    }
  }
}


// An HTTP/1.1 answer over TLS leaves as one record when it fits in one: its head is not a record
// of its own ahead of the body, whether a worker's handler answers whole or one on the loop hands
// over its head and then, having asked for room, its body.
TEST(HttpServer, AnHttp1AnswerOverTlsIsOneRecord) {
  HttpServerOptions options = tlsOptions();
  options.loopHandlers = [](const LoopExecutor&) { return std::make_unique<AnsweringLoopHandler>(); };
  Server server(options, [](const HttpRequest&) { return textResponse(200, std::string(4000, 'a')); });
  const struct {
    const char* target;
    size_t bodyBytes;
  } cases[] = {{"/", 4001}, {"/loop/whole", 6}, {"/loop/sized", 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    tavlin::testing::TlsClient client(server.port(), {.protocols = {"http/1.1"}});
    ASSERT_TRUE(client.ok());
    const size_t before = client.dataRecords();
    ASSERT_TRUE(client.send(requestText("GET", c.target, {{"Host", "x"}})));
    const auto answer = client.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.size(), c.bodyBytes);
    EXPECT_EQ(client.dataRecords() - before, 1u);
  }
}


// Room for a body is taken as its bytes arrive: 64 clients that announce 1 MiB bodies and send
// nothing hold almost none of the 64 MiB, and a small POST is answered at once.
TEST(HttpServer, AnnouncedBodiesThatNeverComeDelayNoOtherPost) {
  Server server({}, echo);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(silent.back()->send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);
  RawConnection c(server.port());
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(requestText("POST", "/small", {{"Host", "x"}, {"Content-Length", "4"}}, "ping")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /small ping\n");
  EXPECT_LT(std::chrono::steady_clock::now() - from, 1s);
}


// An answer whose bytes stop moving ends its connection after the real 60 s: a client that
// stopped reading over HTTP/1.1, and one whose HTTP/2 window stays shut. A slow client that
// keeps reading (32 KiB/s, a 256 kbit/s song) is never cut. (A receiver's TCP window stays shut
// until a sixteenth of its buffer is free, so one that reads a few KiB a second from a buffer of
// megabytes shows no progress for most of a minute: the same for any server with this limit.)
TEST(HttpServer, AnAnswerThatStopsMovingEndsItsConnectionAfterSixtySeconds) {
  namespace h2 = tavlin::testing::h2;
  HttpServerOptions options = tlsOptions();
  ASSERT_EQ(options.sendTimeout, 60s);
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> ended;
  const auto end = [&](const std::string& target) {
    std::lock_guard lock(mu);
    ended[target] = std::chrono::steady_clock::now();
  };
  // A handler on the loop writes to the connection itself: the same limit holds for it.
  options.loopHandlers = [&](const LoopExecutor&) { return std::make_unique<AnsweringLoopHandler>(end); };
  Server server(options, [&](HttpRequest& r, ResponseWriter& w) {
    Headers h;
    h.add("Content-Type", "audio/mpeg");
    if (!w.head(200, h)) return;
    const std::string piece(65536, 's');
    for (int i = 0; i < 1024 && w.body(piece); ++i) {
    }
    end(r.target);
  });
  const auto from = std::chrono::steady_clock::now();
  tavlin::testing::TlsClient stopped(server.port(), {.protocols = {"http/1.1"}});
  tavlin::testing::TlsClient slow(server.port(), {.protocols = {"http/1.1"}});
  tavlin::testing::TlsClient shut(server.port(), {.protocols = {"h2"}});
  tavlin::testing::TlsClient stoppedOnLoop(server.port(), {.protocols = {"http/1.1"}});
  ASSERT_TRUE(stopped.ok() && slow.ok() && shut.ok() && stoppedOnLoop.ok());
  ASSERT_TRUE(stopped.send(requestText("GET", "/stopped", {{"Host", "x"}})));
  ASSERT_TRUE(stoppedOnLoop.send(requestText("GET", "/loop/endless", {{"Host", "x"}})));
  ASSERT_TRUE(slow.send(requestText("GET", "/slow", {{"Host", "x"}})));
  ASSERT_TRUE(shut.send(std::string(h2::kPreface) + settingsFrame(0x4, 0) +
                        h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1,
                                  h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/shut"}}))));
  std::atomic<bool> reading = true;
  std::thread reader([&] {
    while (reading) {
      slow.readSome(65536, 100ms);
      std::this_thread::sleep_for(2s);
    }
  });
  const auto endedAt = [&](const std::string& target) {
    std::lock_guard lock(mu);
    const auto it = ended.find(target);
    return it == ended.end() ? std::optional<std::chrono::steady_clock::duration>() : it->second - from;
  };
  std::this_thread::sleep_for(55s);
  EXPECT_FALSE(endedAt("/stopped")) << "cut before its 60 s";
  EXPECT_FALSE(endedAt("/shut")) << "cut before its 60 s";
  EXPECT_FALSE(endedAt("/loop/endless")) << "cut before its 60 s";
  std::this_thread::sleep_for(20s);
  EXPECT_TRUE(endedAt("/stopped")) << "a client that stopped reading kept its answer running";
  EXPECT_TRUE(endedAt("/loop/endless")) << "a client that stopped reading kept a handler on the loop running";
  EXPECT_TRUE(endedAt("/shut")) << "a shut HTTP/2 window kept its answer running";
  EXPECT_FALSE(endedAt("/slow")) << "a slow reader was cut";
  reading = false;
  reader.join();
}

}  // namespace
}  // namespace tavlin::net
