// What counting failed logins costs the origin per request, in the handler itself: the same
// small ping.view answer (a 121-byte JSON envelope, which the watch holds back and reads) passed
// through the origin's handler with a LoginThrottle and without one, alternating rounds so that
// the machine's drift falls on both alike. The music server is an in-process stand-in, so what
// is timed is the handler's own work; bench/origin.py measures the whole origin over TLS.
#include <boost/asio.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "origin/handler.h"

namespace {

using namespace tavlin;
using Clocked = std::chrono::steady_clock;

const std::string kPong =
    R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome","serverVersion":"0.53.3","openSubsonic":true}})";

class Pong final : public net::Upstream {
 public:
  net::Task<Error> call(const Context&, const net::UpstreamRequest&, const net::UpstreamReader& reader) override {
    net::Headers headers;
    headers.add("Content-Type", "application/json");
    headers.add("Content-Length", std::to_string(kPong.size()));
    if (!reader.onHead(200, headers)) co_return newError("stopped");
    const bool taken = co_await reader.onBody(kPong);
    co_return taken ? Error() : newError("stopped");
  }
};

class Sink final : public net::LoopWriter {
 public:
  size_t bytes = 0;
  bool head(int, net::Headers) override { return true; }
  bool body(std::string_view b) override {
    bytes += b.size();
    return true;
  }
  void complete(net::HttpResponse r) override { bytes += r.body.size(); }
  void abort() override {}
  net::Task<bool> room(size_t) override { co_return true; }
};

// The handling's loop side, on a loop of its own, with the stand-in as its music server.
struct Handling {
  explicit Handling(origin::LoginThrottle* throttle) {
    origin::OriginHandling made = origin::originHandling(
        "music.example.com", {.origin = "http://127.0.0.1:4533"},
        [](const net::LoopExecutor&) -> std::unique_ptr<net::Upstream> { return std::make_unique<Pong>(); },
        nullptr, throttle);
    handler = made.onLoop(io.get_executor());
  }
  boost::asio::io_context io;
  std::unique_ptr<net::LoopHandler> handler;
};

net::Task<void> serveAll(net::LoopHandler& handler, net::HttpRequest& request, Sink& sink, int requests) {
  for (int i = 0; i < requests; ++i) co_await handler.serve(request, sink);
}

double nsPerRequest(Handling& handling, int requests) {
  Sink sink;
  net::HttpRequest request;
  request.method = "GET";
  request.target = "/rest/ping.view?u=a&t=26719a1196d2a940705a59634eb18eab&s=c19b2d&v=1.16.1&c=bench&f=json";
  request.headers.add("Host", "music.example.com");
  request.peerAddress = "203.0.113.9";
  const auto from = Clocked::now();
  boost::asio::co_spawn(handling.io, serveAll(*handling.handler, request, sink, requests), boost::asio::detached);
  handling.io.restart();
  handling.io.run();
  const double ns = std::chrono::duration<double, std::nano>(Clocked::now() - from).count();
  if (sink.bytes != static_cast<size_t>(requests) * kPong.size()) std::fprintf(stderr, "answers went missing\n");
  return ns / requests;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  origin::LoginThrottle throttle;
  Handling counting(&throttle), plain(nullptr);
  std::vector<double> with, without;
  for (int round = 0; round < 9; ++round) {
    with.push_back(nsPerRequest(counting, 200000));
    without.push_back(nsPerRequest(plain, 200000));
  }
  const double on = median(with), off = median(without);
  std::printf("handler per ping.view request, median of 9 rounds of 200000: with the throttle %.0f ns, without %.0f ns, "
              "difference %.0f ns\n",
              on, off, on - off);
  return 0;
}
