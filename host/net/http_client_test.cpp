/*
 * Drives fetch and ConnectionPool over real loopback sockets, mostly against an in-process
 * HttpServer whose handler scripts the answer. A test builds a Peer, points a ClientRequest at its
 * url(), varies ClientOptions and checks the Result, the reader callbacks or the elapsed time.
 * Connection reuse is observed from the server side: the handler returns the client's port, so
 * equal bodies mean the same connection. Where a test runs helper threads, events or atomics order
 * them against the fetch on the main thread, and they are joined before a fatal assertion can
 * leave the test.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/event.h"
#include "net/http_server.h"
#include "temp_dir.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;

// A loopback server whose answers the test decides.
class Peer {
 public:
  // The socket is already listening when the thread starts, and serve() only accepts on it, so a
  // request sent right after construction waits in the kernel's queue instead of being refused.
  // serve() takes over the descriptor, which is why nothing here closes it.
  explicit Peer(HttpHandler handler, HttpServerOptions options = {}) : server_(options, std::move(handler)) {
    const int fd = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this, fd] { server_.serve(fd); });
  }
  ~Peer() {
    // Must come before the join, because serve() returns only once the server is closed. If
    // close() wins the race against the new thread, serve() finds the server closed, closes the
    // descriptor and returns at once, so the join still ends.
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
  // The three parts come from the method, the X-A header and the body as the server parsed them;
  // the newline is added by textResponse.
  EXPECT_EQ(r->body, "POST 1 data\n");
  // Set as X-Reply and read as x-reply, so the lookup has to ignore case.
  EXPECT_EQ(r->headers.get("x-reply"), "yes");
}

TEST(HttpClient, RedirectIsTheFinalAnswerUnlessFollowed) {
  Peer peer([](const HttpRequest& r) {
    if (r.target == "/from") {
      HttpResponse out = textResponse(301, "moved");
      // A relative target, so following it also needs the client to resolve it against the
      // request's URL.
      out.headers.set("Location", "/to");
      return out;
    }
    return textResponse(200, "arrived");
  });
  ClientRequest request;
  request.url = peer.url("/from");
  // Default options have maxRedirects = 0, which makes the 301 itself a successful result rather
  // than an error.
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
  // The server sends 100001 bytes, newline included. The cap keeps 1000 of them, and reaching it
  // still counts as success, with only bodyTruncated telling the caller that more was there.
  auto r = fetch(Context::background(), request, {.reader = {.maxBodyBytes = 1000}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->bodyTruncated);
}

TEST(HttpClient, StreamsTheBodyInChunksUnderTheCap) {
  Peer peer([](const HttpRequest&) { return textResponse(200, std::string(300000, 'y')); });
  ClientRequest request;
  request.url = peer.url("/");
  size_t streamed = 0;
  // The cap holds for a streaming reader too: of 300001 bytes sent, the chunks add up to exactly
  // 200000, so the last chunk has to be cut to fit. Nothing is kept in the response's body.
  auto r = fetch(Context::background(), request, {.reader = {.maxBodyBytes = 200000, .onBody = [&](std::string_view chunk) {
                                                                 streamed += chunk.size();
                                                                 return true;
                                                               }}});
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, 200000u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(r->bodyTruncated);
  // A refusal by the reader differs from reaching the cap: returning false turns the whole fetch
  // into an error.
  auto refused = fetch(Context::background(), request, {.reader = {.onBody = [](std::string_view) { return false; }}});
  EXPECT_FALSE(refused);
}

// A reader that throws must not unwind through libcurl: its exception comes back from fetch,
// and the pooled handles stay usable.
TEST(HttpClient, ReaderExceptionReachesTheCallerOutsideTheTransfer) {
  Peer peer([](const HttpRequest&) { return textResponse(200, std::string(100000, 'y')); });
  ClientRequest request;
  request.url = peer.url("/");
  ConnectionPool pool;
  // The lambda needs its explicit bool: one that only throws would be deduced to return void,
  // which std::function<bool(...)> does not accept.
  ClientOptions throwing{.reader = {.onBody = [](std::string_view) -> bool { throw std::runtime_error("reader"); }}};
  throwing.connections = &pool;
  EXPECT_THROW((void)fetch(Context::background(), request, throwing), std::runtime_error);
  ClientOptions throwingHead{.reader = {.onHead = [](int, const Headers&) -> bool { throw std::runtime_error("head"); }}};
  throwingHead.connections = &pool;
  EXPECT_THROW((void)fetch(Context::background(), request, throwingHead), std::runtime_error);
  // The third request uses the same pool after two transfers were broken off midway, one in the
  // body and one at the head. It has to receive the complete body, with no callback or leftover
  // state from them.
  ClientOptions plain;
  plain.connections = &pool;
  auto r = fetch(Context::background(), request, plain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 100001u);  // with textResponse's newline
}

TEST(HttpClient, HeadComesBeforeTheBodyAndOnlyForTheFinalAnswer) {
  Peer peer([](const HttpRequest& r) {
    if (r.target == "/from") {
      HttpResponse out = textResponse(302, "moved");
      out.headers.set("Location", "/to");
      return out;
    }
    if (r.target == "/empty") return HttpResponse{.status = 204};
    HttpResponse out = textResponse(200, "final");
    out.headers.set("X-Final", "1");
    return out;
  });
  // Both callbacks append here, so the vector records their order as well as their number.
  std::vector<std::string> events;
  ClientOptions options{.maxRedirects = 2,
                        .reader = {.onHead =
                                       [&](int status, const Headers& headers) {
                                         events.push_back("head " + std::to_string(status) + " " +
                                                          headers.get("X-Final").value_or("-"));
                                         return true;
                                       },
                                   .onBody =
                                       [&](std::string_view chunk) {
                                         events.push_back("body " + std::string(chunk));
                                         return true;
                                       }}};
  ClientRequest request;
  request.url = peer.url("/from");
  ASSERT_TRUE(fetch(Context::background(), request, options));
  // The 302 leaves no trace, neither its head nor its "moved" body. Comparing the body as one
  // entry relies on these few bytes arriving in a single chunk.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 1", "body final\n"}));

  events.clear();
  request.url = peer.url("/empty");
  auto empty = fetch(Context::background(), request, options);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  // A 204 has no body, so onHead has to be called without any body byte to prompt it, and onBody
  // not at all.
  EXPECT_EQ(events, (std::vector<std::string>{"head 204 -"}));

  // A reader that refuses the head gets neither body nor success.
  events.clear();
  options.reader.onHead = [](int, const Headers&) { return false; };
  // Both paths matter: /from ends in an answer with a body, /empty in one without, where the
  // refusal must still become a failure although no body follows. onBody still records into
  // events, so an empty vector proves that it never ran.
  for (const char* path : {"/from", "/empty"}) {
    request.url = peer.url(path);
    EXPECT_FALSE(fetch(Context::background(), request, options)) << path;
  }
  EXPECT_TRUE(events.empty());
}

TEST(HttpClient, PoolKeepsTheConnectionUntilClosedIdle) {
  Peer peer([](const HttpRequest& r) { return textResponse(200, std::to_string(r.peerPort)); });
  ClientRequest request;
  request.url = peer.url("/");
  // Returns the client's port as the server saw it, which identifies the connection that carried
  // the request.
  const auto clientPort = [&](ConnectionPool* pool) {
    auto r = fetch(Context::background(), request, {.connections = pool});
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  };
  ConnectionPool pool;
  const std::string first = clientPort(&pool);
  EXPECT_EQ(clientPort(&pool), first);
  pool.closeIdle();
  const std::string reopened = clientPort(&pool);
  EXPECT_NE(reopened, first);
  // The pooled connection is still open and holds its port, so a separate connection must show
  // another one. The next line then checks that this request left the pooled connection alone.
  EXPECT_NE(clientPort(nullptr), reopened);  // no pool: a connection of its own
  EXPECT_EQ(clientPort(&pool), reopened);
}

TEST(HttpClient, PooledConnectionIdleTooLongIsNotUsedAgain) {
  Peer peer([](const HttpRequest& r) { return textResponse(200, std::to_string(r.peerPort)); });
  ConnectionPool pool;
  ClientRequest request;
  request.url = peer.url("/");
  const ClientOptions options{.connections = &pool, .connectionIdleLimit = 1s};
  auto first = fetch(Context::background(), request, options);
  auto soon = fetch(Context::background(), request, options);
  ASSERT_TRUE(first && soon);
  EXPECT_EQ(soon->body, first->body);
  // Well past the 1 s limit, even if idle time is compared in whole seconds: after 1.5 s, 1 > 1
  // would not hold yet, while after 2.1 s, 2 > 1 does.
  std::this_thread::sleep_for(2100ms);
  auto late = fetch(Context::background(), request, options);
  ASSERT_TRUE(late);
  EXPECT_NE(late->body, first->body);
}

TEST(HttpClient, PoolServesConcurrentRequests) {
  Peer peer([](const HttpRequest& r) { return textResponse(200, r.target); });
  // Six threads share a pool told to keep only two idle entries, so more requests can run at once
  // than it keeps.
  ConnectionPool pool(2);
  std::vector<std::thread> threads;
  std::atomic<int> right = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        ClientRequest request;
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        request.url = peer.url(path);
        auto r = fetch(Context::background(), request, {.connections = &pool});
        // The server echoes the target, and each path is unique to its thread and iteration, so an
        // answer delivered to the wrong request is not counted. All 6 * 20 = 120 must match.
        if (r && r->body == path + "\n") ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 120);
}

TEST(HttpClient, PooledConnectionClosedByThePeerIsReplaced) {
  Peer peer([](const HttpRequest& r) { return textResponse(200, std::to_string(r.peerPort)); },
            {.idleTimeout = 50ms});
  ConnectionPool pool;
  ClientRequest request;
  request.url = peer.url("/");
  auto first = fetch(Context::background(), request, {.connections = &pool});
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(300ms);  // the peer closes the kept connection meanwhile
  auto second = fetch(Context::background(), request, {.connections = &pool});
  // The pool may still hold the dead connection, yet the caller must see a plain success over a
  // new one, not an error.
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->body, first->body);
}

// The kernel's view of the client's socket while the request is open: `ss` shows its timers.
std::string socketTimersDuringFetch(ClientOptions options) {
  // The handler publishes the port and then holds its answer until the inspector has read the
  // timers, so the socket is certain to be open and waiting while it is inspected.
  std::atomic<uint16_t> clientPort = 0;
  Event inspected;
  Peer peer([&](const HttpRequest& r) {
    clientPort = r.peerPort;
    inspected.wait(r.context);
    return textResponse(200, "ok");
  });
  std::string seen;
  std::thread inspector([&] {
    // Waits at most 500 * 10 ms = 5 s, so the inspector still ends, and the join below with it, if
    // the request never reaches the handler.
    for (int i = 0; i < 500 && clientPort == 0; ++i) std::this_thread::sleep_for(10ms);
    seen = tavlin::testing::socketTimers(clientPort.load());
    inspected.fire();
  });
  ClientRequest request;
  request.url = peer.url("/");
  options.timeout = 10s;
  auto r = fetch(Context::background(), request, options);
  // Also what makes reading `seen` sound: the inspector writes it without a lock.
  inspector.join();
  EXPECT_TRUE(r) << r.error().message();
  return seen;
}

TEST(HttpClient, TcpKeepAliveIsSetOnlyWhenAsked) {
  const std::string kept = socketTimersDuringFetch({.tcpKeepAlive = 30s});
  EXPECT_TRUE(tavlin::testing::keepAliveDueWithin30s(kept)) << kept;
  const std::string plain = socketTimersDuringFetch({});
  // Without this check, an inspection that found no socket would pass the next one for the wrong
  // reason.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(plain.find("keepalive"), std::string::npos) << plain;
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
  // The background context has no deadline, so the 200 ms limit is what ends the wait, and it must
  // be reported as the client's own timeout.
  EXPECT_TRUE(is(r.error(), ErrClientTimeout));
}

// A head that trickles in a line at a time keeps the idle limit from passing, but not the head
// limit.
TEST(HttpClient, HeadLimitAndIdleLimitCountWhatArrives) {
  int port = 0;
  const int listener = tavlin::testing::listenOnFreePort(port);
  Event stop;
  std::thread server([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    // The status line and 100 headers, 50 ms apart, take about 5 s, and the blank line that would
    // end the head is never sent. Each gap stays far below the 400 ms idle limit, so only the 1 s
    // head limit can end the exchange.
    std::vector<std::string> lines{"HTTP/1.1 200 OK\r\n"};
    for (int i = 0; i < 100; ++i) lines.push_back("X-Line: " + std::to_string(i) + "\r\n");
    for (const std::string& line : lines) {
      // The client hangs up in the middle of the trickle; MSG_NOSIGNAL turns the resulting
      // SIGPIPE, which would kill the test process, into a failed send.
      if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
      if (stop.wait(withTimeout(Context::background(), 50ms).context)) break;
    }
    // Keeps the connection open until the client has finished, so that the fetch ends by its own
    // limit and not because the peer closed.
    stop.wait(Context::background());
    ::close(c);
  });
  ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto started = std::chrono::steady_clock::now();
  auto r = fetch(Context::background(), request, {.idleTimeout = 400ms, .headTimeout = 1s});
  const auto took = std::chrono::steady_clock::now() - started;
  // Must precede the join, since the server thread waits for this event without a time limit.
  stop.fire();
  server.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClientTimeout));
  // The lower bound shows that the idle limit did not fire at 400 ms, the upper one that the fetch
  // did not wait for the trickle to end.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
}

TEST(HttpClient, CancellationEndsTheWaitPromptly) {
  Event arrived;
  Peer peer([&](const HttpRequest& r) {
    arrived.fire();
    r.context.sleepFor(10s);
    return textResponse(200, "late");
  });
  auto [context, cancel] = withCancel(Context::background());
  // Cancelled while the request waits for its answer.
  std::thread canceller([&arrived, cancel = cancel] {
    // The handler fires this event, so the cancellation arrives once the request has reached the
    // server and not before the connection exists.
    arrived.wait(Context::background());
    cancel();
  });
  ClientRequest request;
  request.url = peer.url("/");
  const auto started = std::chrono::steady_clock::now();
  auto r = fetch(context, request, {});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);  // the 1 s poll interval would show here
}

TEST(HttpClient, ClosedPortIsAnError) {
  ClientRequest request;
  // Relies on nothing listening on local port 1; the failed connection must come back as an error,
  // without a response.
  request.url = "http://127.0.0.1:1/";
  auto r = fetch(Context::background(), request, {.timeout = 2s});
  EXPECT_FALSE(r);
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // A client that honoured the variable would connect to port 1 and fail, so receiving this body
  // shows that it went straight to the peer.
  Peer peer([](const HttpRequest&) { return textResponse(200, "direct"); });
  ClientRequest request;
  request.url = peer.url("/");
  auto r = fetch(Context::background(), request, {});
  ::unsetenv("http_proxy");
  // Checked only after the variable is removed, so that a failure here does not leave it set for
  // later tests in the process.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "direct\n");
}

}  // namespace
}  // namespace tavlin::net
