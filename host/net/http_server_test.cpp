#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/event.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;
using tavlin::testing::RawConnection;
using tavlin::testing::requestText;

// A server on a free loopback port, serving until the fixture ends.
class Server {
 public:
  Server(HttpServerOptions options, HttpHandler handler) : server_(options, std::move(handler)) {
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

TEST(HttpServer, CloseEndsServeAndRunningRequests) {
  Event started;
  auto server = std::make_unique<Server>(HttpServerOptions{}, [&](const HttpRequest& r) {
    started.fire();
    r.context.wait();
    return textResponse(200, "stopped");
  });
  RawConnection c(server->port());
  ASSERT_TRUE(c.send(requestText("GET", "/", {{"Host", "x"}})));
  auto timeout = withTimeout(Context::background(), 5s);
  ASSERT_TRUE(started.wait(timeout.context));
  EXPECT_TRUE(is(server->stop(), ErrServerClosed));
  EXPECT_TRUE(c.closedWithin(3s));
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

TEST(HttpServer, CloseBeforeServeMakesServeReturnAtOnce) {
  HttpServer server({}, echo);
  server.close();
  int port = 0;
  EXPECT_TRUE(is(server.serve(tavlin::testing::listenOnFreePort(port)), ErrServerClosed));
}

}  // namespace
}  // namespace tavlin::net
