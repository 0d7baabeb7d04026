// Three ways for the origin to call the music server, prototyped side by side on small calls:
//
//   threads  today's path: a thread per call blocking in the libcurl transport (DefaultTransport,
//            its kept connections), as the origin's workers do;
//   multi    libcurl's multi-socket interface driven by an Asio loop on one thread;
//   beast    Beast's parser on the loop's own sockets, one coroutine per kept connection, the
//            body read piece by piece into a fixed buffer as a streamed answer would be;
//   upstream the project's UpstreamClient (the same approach with its limits, kept connections
//            and checks), one coroutine per call in flight on one loop.
//
// The music server is the project's own server core in this process (its handler answers a
// 125-byte envelope on its loops), so every client meets the same peer. Figures per client:
// requests/s, the client's CPU time per request (its own threads only) and its context
// switches per request. Usage: tavlin_upstream_client_bench [requests] [connections] [rounds]
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "net/http_server.h"
#include "net/transport.h"
#include "net/upstream_client.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kTarget = "/rest/ping.view?u=a&t=b&s=c&v=1.16.1&c=bench&f=json";
const std::string kEnvelope =
    R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome","serverVersion":"0.49","openSubsonic":true}})";

// What one client's threads used, read by each of them as it ends.
struct Usage {
  std::atomic<long> cpuMicros = 0;
  std::atomic<long> switches = 0;
  void addThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    cpuMicros += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    switches += u.ru_nvcsw + u.ru_nivcsw;
  }
};

struct Result {
  double seconds = 0;
  long cpuMicros = 0, switches = 0, bytes = 0;
};

// Runs `drive` (which sets up its calls on the loop and returns the body bytes once the loop has
// run dry) on a loop of one thread of its own, and notes that thread's use.
template <class Drive>
Result onOneLoop(Drive drive) {
  Result r;
  Usage usage;
  r.seconds = tavlin::bench::timed([&] {
    std::thread loop([&] {
      asio::io_context io(1);
      r.bytes = drive(io);
      usage.addThisThread();
    });
    loop.join();
  });
  r.cpuMicros = usage.cpuMicros;
  r.switches = usage.switches;
  return r;
}

// ---- threads: today's blocking transport, a thread per call in flight ----

Result threadsClient(int port, int requests, int connections) {
  tavlin::net::DefaultTransport transport;
  std::atomic<int> left = requests;
  std::atomic<long> bytes = 0;
  Usage usage;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(kTarget);
  Result r;
  r.seconds = tavlin::bench::timed([&] {
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          tavlin::net::ClientRequest request;
          request.method = "GET";
          request.url = url;
          tavlin::net::ResponseReader reader;
          reader.onHead = [](int status, const tavlin::net::Headers&) { return status == 200; };
          reader.onBody = [&](std::string_view chunk) {
            bytes += static_cast<long>(chunk.size());
            return true;
          };
          if (!transport.RoundTrip(tavlin::Context::background(), request, reader)) std::abort();
        }
        usage.addThisThread();
      });
    }
    for (auto& t : threads) t.join();
  });
  r.cpuMicros = usage.cpuMicros;
  r.switches = usage.switches;
  r.bytes = bytes;
  return r;
}

// ---- multi: libcurl's multi-socket interface on an Asio loop ----

class MultiClient {
 public:
  MultiClient(asio::io_context& io, int requests) : io_(io), timer_(io), left_(requests) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiClient::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiClient::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~MultiClient() {
    for (CURL* e : easies_) {
      curl_multi_remove_handle(multi_, e);
      curl_easy_cleanup(e);
    }
    curl_multi_cleanup(multi_);
  }

  void start(const std::string& url, int connections) {
    for (int c = 0; c < connections && left_ > 0; ++c) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &MultiClient::onBody);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &MultiClient::openSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &MultiClient::closeSocket);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
      curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
      easies_.push_back(e);
      --left_;
      curl_multi_add_handle(multi_, e);
    }
  }
  long bytes() const { return bytes_; }

 private:
  struct Watched {
    std::unique_ptr<tcp::socket> socket;
    int wanted = 0;
    bool reading = false, writing = false;
  };

  static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* c = static_cast<MultiClient*>(self);
    auto socket = std::make_unique<tcp::socket>(c->io_);
    error_code ec;
    socket->open(address->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
    if (ec) return CURL_SOCKET_BAD;
    const curl_socket_t fd = socket->native_handle();
    c->sockets_[fd].socket = std::move(socket);
    return fd;
  }
  static int closeSocket(void* self, curl_socket_t fd) {
    static_cast<MultiClient*>(self)->sockets_.erase(fd);  // the socket closes with it
    return 0;
  }
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* c = static_cast<MultiClient*>(self);
    const auto it = c->sockets_.find(fd);
    if (it == c->sockets_.end()) return 0;
    it->second.wanted = what == CURL_POLL_REMOVE ? 0 : what;
    c->watch(fd);
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* self) {
    auto* c = static_cast<MultiClient*>(self);
    if (ms < 0) {
      c->timer_.cancel();
      return 0;
    }
    c->timer_.expires_after(std::chrono::milliseconds(ms));
    c->timer_.async_wait([c](error_code ec) {
      if (!ec) c->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  static size_t onBody(char*, size_t size, size_t count, void* self) {
    static_cast<MultiClient*>(self)->bytes_ += static_cast<long>(size * count);
    return size * count;
  }

  // Waits for what curl asked of `fd` that is not waited for yet.
  void watch(curl_socket_t fd) {
    const auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Watched& w = it->second;
    if ((w.wanted & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.socket->async_wait(tcp::socket::wait_read, [this, fd](error_code ec) { ready(fd, ec, CURL_CSELECT_IN); });
    }
    if ((w.wanted & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.socket->async_wait(tcp::socket::wait_write, [this, fd](error_code ec) { ready(fd, ec, CURL_CSELECT_OUT); });
    }
  }
  void ready(curl_socket_t fd, error_code ec, int direction) {
    if (ec == asio::error::operation_aborted) return;
    const auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    (direction == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
    if ((it->second.wanted & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    act(fd, direction);
    watch(fd);
  }
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      if (m->data.result != CURLE_OK) std::abort();
      CURL* e = m->easy_handle;
      curl_multi_remove_handle(multi_, e);
      if (left_ > 0) {
        --left_;
        curl_multi_add_handle(multi_, e);
      }
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::vector<CURL*> easies_;
  std::map<curl_socket_t, Watched> sockets_;
  int left_;
  long bytes_ = 0;
};

Result multiClient(int port, int requests, int connections) {
  return onOneLoop([&](asio::io_context& io) {
    MultiClient client(io, requests);
    client.start("http://127.0.0.1:" + std::to_string(port) + std::string(kTarget), connections);
    io.run();
    return client.bytes();
  });
}

// ---- beast: the parser on the loop's own sockets ----

asio::awaitable<void> beastConnection(tcp::endpoint peer, int& left, long& bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(peer, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  http::request<http::empty_body> request{http::verb::get, kTarget, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(peer.port()));
  beast::flat_buffer buffer;
  std::array<char, 16384> piece;
  while (left > 0) {
    --left;
    co_await http::async_write(socket, request, asio::use_awaitable);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
    if (parser.get().result_int() != 200) std::abort();
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec && ec != http::error::need_buffer) std::abort();
      bytes += static_cast<long>(piece.size() - parser.get().body().size);
    }
  }
}

Result beastClient(int port, int requests, int connections) {
  return onOneLoop([&](asio::io_context& io) {
    int left = requests;
    long bytes = 0;
    const tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    for (int c = 0; c < connections; ++c) {
      asio::co_spawn(io, beastConnection(peer, left, bytes), [](std::exception_ptr e) {
        if (e) std::abort();
      });
    }
    io.run();
    return bytes;
  });
}

// ---- upstream: the project's client built on the beast approach ----

Result upstreamClient(int port, int requests, int connections) {
  return onOneLoop([&](asio::io_context& io) {
    tavlin::net::UpstreamClient client(io.get_executor(), {.port = static_cast<uint16_t>(port)});
    int left = requests;
    long bytes = 0;
    tavlin::net::UpstreamReader reader;
    reader.onHead = [](int status, const tavlin::net::Headers&) { return status == 200; };
    reader.onBody = [&bytes](std::string_view piece) -> tavlin::net::Task<bool> {
      bytes += static_cast<long>(piece.size());
      co_return true;
    };
    const tavlin::net::UpstreamRequest request{.method = "GET", .target = std::string(kTarget)};
    for (int c = 0; c < connections; ++c) {
      asio::co_spawn(io, [&]() -> tavlin::net::Task<void> {
        while (left > 0) {
          --left;
          if (co_await client.call(tavlin::Context::background(), request, reader)) std::abort();
        }
      }, asio::detached);
    }
    io.run();
    return bytes;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  tavlin::net::HttpServerOptions options;
  options.eventLoops = 2;
  options.answersOnLoop = [](const tavlin::net::HttpRequest&) { return true; };
  tavlin::net::HttpServer server(options, [](const tavlin::net::HttpRequest&) {
    tavlin::net::HttpResponse r = tavlin::net::textResponse(200, kEnvelope);
    r.headers.set("Content-Type", "application/json");
    return r;
  });
  int port = 0;
  const int fd = tavlin::testing::listenOnFreePort(port);
  std::thread serving([&] { server.serve(fd); });

  std::printf("requests=%d connections=%d body_bytes=%zu\n", requests, connections, kEnvelope.size() + 1);
  struct Client {
    const char* name;
    Result (*run)(int, int, int);
  };
  const Client clients[] = {{"threads", threadsClient}, {"multi", multiClient}, {"beast", beastClient}, {"upstream", upstreamClient}};
  for (int round = 1; round <= rounds; ++round) {
    for (const Client& c : clients) {
      const Result r = c.run(port, requests, connections);
      if (r.bytes != static_cast<long>(requests) * static_cast<long>(kEnvelope.size() + 1)) std::abort();
      std::printf("round=%d client=%s rps=%.0f cpu_us_per_request=%.2f switches_per_request=%.3f\n", round, c.name,
                  requests / r.seconds, static_cast<double>(r.cpuMicros) / requests,
                  static_cast<double>(r.switches) / requests);
      std::fflush(stdout);
    }
  }
  server.close();
  serving.join();
  curl_global_cleanup();
}
