#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "net/http_server.h"
#include "temp_dir.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;

// A loopback server whose answers the test decides.
class Peer {
 public:
  explicit Peer(HttpHandler handler) : server_({}, std::move(handler)) {
    const int fd = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this, fd] { server_.serve(fd); });
  }
  ~Peer() {
    server_.close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, SendsMethodHeadersAndBody) {
  Peer peer([](const HttpRequest& r) {
    HttpResponse out = textResponse(201, r.method + " " + r.headers.get("X-A").value_or("") + " " + r.body);
    out.headers.set("X-Reply", "yes");
    return out;
  });
  ClientRequest request;
  request.method = "POST";
  request.url = peer.url("/p");
  request.headers.set("X-A", "1");
  request.body = "data";
  auto r = fetch(Context::background(), request, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST 1 data\n");
  EXPECT_EQ(r->headers.get("x-reply"), "yes");
}

TEST(HttpClient, RedirectIsTheFinalAnswerUnlessFollowed) {
  Peer peer([](const HttpRequest& r) {
    if (r.target == "/from") {
      HttpResponse out = textResponse(301, "moved");
      out.headers.set("Location", "/to");
      return out;
    }
    return textResponse(200, "arrived");
  });
  ClientRequest request;
  request.url = peer.url("/from");
  auto direct = fetch(Context::background(), request, {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 301);
  auto followed = fetch(Context::background(), request, {.maxRedirects = 3});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "arrived\n");
}

TEST(HttpClient, BodyIsCappedAndMarked) {
  Peer peer([](const HttpRequest&) { return textResponse(200, std::string(100000, 'x')); });
  ClientRequest request;
  request.url = peer.url("/");
  auto r = fetch(Context::background(), request, {.maxBodyBytes = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->bodyTruncated);
}

TEST(HttpClient, StreamsTheBodyInChunksUnderTheCap) {
  Peer peer([](const HttpRequest&) { return textResponse(200, std::string(300000, 'y')); });
  ClientRequest request;
  request.url = peer.url("/");
  size_t streamed = 0;
  auto r = fetch(Context::background(), request, {.maxBodyBytes = 200000, .onBody = [&](std::string_view chunk) {
                                                    streamed += chunk.size();
                                                    return true;
                                                  }});
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, 200000u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(r->bodyTruncated);
  auto refused = fetch(Context::background(), request, {.onBody = [](std::string_view) { return false; }});
  EXPECT_FALSE(refused);
}

TEST(HttpClient, TimeoutIsRecognisable) {
  Peer peer([](const HttpRequest& r) {
    r.context.sleepFor(5s);
    return textResponse(200, "late");
  });
  ClientRequest request;
  request.url = peer.url("/");
  auto r = fetch(Context::background(), request, {.timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClientTimeout));
}

TEST(HttpClient, CancellationEndsTheWaitPromptly) {
  Peer peer([](const HttpRequest& r) {
    r.context.sleepFor(10s);
    return textResponse(200, "late");
  });
  auto [context, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ClientRequest request;
  request.url = peer.url("/");
  const auto started = Clock::now();
  auto r = fetch(context, request, {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - started, 900ms);  // the 1 s poll interval would show here
}

TEST(HttpClient, ClosedPortIsAnError) {
  ClientRequest request;
  request.url = "http://127.0.0.1:1/";
  auto r = fetch(Context::background(), request, {.timeout = 2s});
  EXPECT_FALSE(r);
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  Peer peer([](const HttpRequest&) { return textResponse(200, "direct"); });
  ClientRequest request;
  request.url = peer.url("/");
  auto r = fetch(Context::background(), request, {});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "direct\n");
}

}  // namespace
}  // namespace tavlin::net
