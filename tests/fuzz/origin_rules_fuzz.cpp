// Requests made of arbitrary method, target, host, content type and upgrade texts, put to the
// origin's request handling as the server hands them over. Whatever comes in, nothing may
// reach the music server unless it names the origin (port 443 at most), is an unescaped path
// among the Subsonic calls, and uses GET, HEAD or POST (a form for POST) without an upgrade;
// and what reaches it carries only the request's own path and query and the six fields. The
// music server's answer (of a fuzzed media type, its body the request's, in pieces) reaches the
// client byte for byte while the failed-login watch reads it.
#include <boost/asio.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/loop_executor.h"
#include "origin/handler.h"

namespace {

using namespace tavlin;

void check(bool condition) {
  if (!condition) std::abort();
}

class Recorder final : public net::Upstream {
 public:
  std::optional<net::UpstreamRequest> asked;
  std::string answerType, answer;
  net::Task<Error> call(const Context&, const net::UpstreamRequest& request,
                                     const net::UpstreamReader& reader) override {
    asked = request;
    net::Headers headers;
    headers.add("Set-Cookie", "a=1");
    headers.add("Content-Type", answerType);
    if (!reader.onHead(200, headers)) co_return newError("refused");
    for (size_t at = 0; at < answer.size(); at += 1500) {
      const bool taken = co_await reader.onBody(std::string_view(answer).substr(at, 1500));
      if (!taken) co_return newError("stopped");
    }
    co_return Error();
  }
};

class Sink final : public net::LoopWriter {
 public:
  int status = 0;
  net::Headers headers;
  bool head(int s, net::Headers h) override {
    status = s;
    headers = std::move(h);
    return true;
  }
  std::string bytes;
  bool body(std::string_view piece) override {
    bytes += piece;
    return true;
  }
  void complete(net::HttpResponse r) override {
    status = r.status;
    headers = std::move(r.headers);
    bytes = std::move(r.body);
  }
  void abort() override {}
  net::Task<bool> room(size_t) override { co_return true; }
};

std::string_view field(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view out = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  net::HttpRequest request;
  request.method = std::string(field(input));
  request.target = std::string(field(input));
  const std::string host(field(input));
  const std::string type(field(input));
  const std::string upgrade(field(input));
  const std::string answerType(field(input));
  request.headers.add("Host", host);
  if (!type.empty()) request.headers.add("Content-Type", type);
  if (!upgrade.empty()) request.headers.add("Upgrade", upgrade);
  request.headers.add("Cookie", "nd=secret");
  request.headers.add("Range", "bytes=0-1");
  request.body = std::string(input);
  request.peerAddress = "203.0.113.9";  // a real address, so that the failed-login count keys it

  Recorder* server = nullptr;
  origin::LoginThrottle throttle;
  origin::OriginHandling handling = origin::originHandling(
      "music.example.com", {.origin = "http://127.0.0.1:4533"},
      [&server](const net::LoopExecutor&) {
        auto made = std::make_unique<Recorder>();
        server = made.get();
        return std::unique_ptr<net::Upstream>(std::move(made));
      },
      nullptr, &throttle);
  boost::asio::io_context io;
  const std::unique_ptr<net::LoopHandler> loop = handling.onLoop(io.get_executor());
  server->answerType = answerType;
  server->answer = request.body;
  Sink answer;
  check(loop->takes(request));
  boost::asio::co_spawn(io, loop->serve(request, answer), boost::asio::detached);
  io.run();
  check(answer.status != 0);
  check(!answer.headers.has("Set-Cookie"));
  if (!server->asked) return 0;
  check(answer.status == 200 && answer.bytes == server->answer);
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  check(origin::allowedPath(path));
  check(origin::plainPath(target).has_value());
  check(origin::hostNames(host, "music.example.com"));
  check(request.method == "GET" || request.method == "HEAD" || request.method == "POST");
  check(upgrade.empty());
  check(server->asked->target == request.target);
  for (const auto& [name, value] : server->asked->headers.all()) {
    check(name == "Range" || (name == "Content-Type" && request.method == "POST"));
  }
  return 0;
}
