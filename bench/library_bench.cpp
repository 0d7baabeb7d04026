// The library server's transport against a direct request to the same Navidrome (the fake of
// tests/fixtures), in one run: per small request and per 50 MB file, and the time a launch takes
// beyond the fake's own start. Prints medians and their ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "base/random.h"
#include "host_process.h"
#include "base/files.h"
#include "library/directory_id.h"
#include "net/listen.h"
#include "library/server.h"
#include "net/http_client.h"
#include "temp_dir.h"

using namespace tavlin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Takes a copy, so the caller's list keeps its order while this one is sorted. The list must hold
// at least one value. With an even count the upper of the two middle values is returned: of 8
// times, index 4, the fifth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The steady clock never goes backwards, so a change of the system time during a run cannot
// distort a result.
double millisSince(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tavlin-direct-host> [small requests] [large requests]\n", argv[0]);
    return 2;
  }
  const int small = argc > 2 ? std::atoi(argv[2]) : 200;
  const int large = argc > 3 ? std::atoi(argv[3]) : 8;
  testing::TempDir root;
  const fs::path music = fs::path(root.path()) / "music";
  const fs::path library = fs::path(root.path()) / "library";
  fs::create_directories(music);
  fs::create_directories(library);
  // Replaces whatever mode the umask left with owner-only access.
  fs::permissions(library, fs::perms::owner_all, fs::perm_options::replace);
  {
    // 50 chunks of 1,048,576 bytes make 52,428,800 bytes, the 50 MiB named in the results. The
    // enclosing block closes the stream, so the whole file is written out before a server reads
    // the folder.
    std::ofstream big(music / "big.flac", std::ios::binary);
    const std::string chunk(1 << 20, 'm');
    for (int i = 0; i < 50; ++i) big << chunk;
  }
  const int fd = ::open(music.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string identity = library::DirectoryID(fd).value();
  ::close(fd);
  const std::string fake = std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py";
  // The launches and the direct starts below all use this one data folder, so the account claimed
  // in the first round still serves the later ones.
  const std::string data = (library / "libraries" / std::string(64, 'b')).string();

  // Launch as a fresh choice of the folder (UseFolder): total time to a ready server.
  std::vector<double> launches;
  std::unique_ptr<library::Server> server;
  for (int i = 0; i < 5; ++i) {
    // The previous server is destroyed before the clock starts, so its shutdown is not counted as
    // launch time. The server of the last round stays up for the request measurements.
    server.reset();
    const auto start = steady_clock::now();
    auto launched = library::Server::launch(Context::background(), fake, music.string(), identity, /*resume=*/false, data,
                                            library.string(), {.childExecutable = argv[1]});
    if (!launched) {
      std::fprintf(stderr, "launch failed: %s\n", launched.error().message().c_str());
      return 1;
    }
    launches.push_back(millisSince(start));
    server = std::move(*launched);
    // The account is claimed once, after the launch time has been recorded. A returned error ends
    // the run.
    if (i == 0 && server->claim(Context::background(), "admin", "password1")) return 1;
  }

  // The fake's own start: spawned directly with the same settings, polled every 10 ms until
  // its ping answers.
  const library::childConfig cfg = server->config();
  auto certificate = readFile(cfg.SessionDir + "/cert.pem");
  std::vector<double> ownStarts;
  for (int i = 0; i < 5; ++i) {
    // Listening briefly yields a free port number. The listener is closed again so that the fake
    // can bind that port, all before the clock starts.
    auto listener = net::listenLoopback();
    const std::string port = std::to_string(net::localPort(listener->get()));
    listener->reset();
    const auto start = steady_clock::now();
    testing::HostProcess direct(fake, {.args = {}, .env = {{"ND_DATAFOLDER", data}, {"ND_MUSICFOLDER", music.string()},
                                                          {"ND_ADDRESS", "127.0.0.1"}, {"ND_PORT", port},
                                                          {"ND_BASEURL", cfg.Prefix},
                                                          {"ND_TLSCERT", cfg.SessionDir + "/cert.pem"},
                                                          {"ND_TLSKEY", cfg.SessionDir + "/key.pem"},
                                                          {"ND_PASSWORDENCRYPTIONKEY", std::string(64, 'k')}}});
    net::ClientRequest ping;
    ping.url = "https://127.0.0.1:" + port + cfg.Prefix + "/rest/ping.view?f=json";
    net::ClientOptions pinned;
    pinned.pinnedRootPem = certificate.value();
    // Failed connections are expected while the fake starts and only lead to another try. Polling
    // stops after 10 s at the latest.
    while (millisSince(start) < 10000) {
      auto answer = net::fetch(Context::background(), ping, pinned);
      if (answer && answer->status == 200) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ownStarts.push_back(millisSince(start));
  }

  // The direct peer keeps its connection too, so that the difference is the transport's own work.
  net::ConnectionPool directConnections;
  net::ClientOptions direct;
  direct.pinnedRootPem = certificate.value();
  direct.connections = &directConnections;
  net::ClientOptions fresh = direct;  // a new TLS connection for every request
  // The copy above also took the pool pointer. Left set, it would let these requests reuse a kept
  // connection.
  fresh.connections = nullptr;
  const std::string auth = "u=admin&p=password1&f=json&v=1.16.1&c=tavlin";
  // Bodies are streamed and counted, as the public origin passes them on.
  size_t counted = 0;
  // One counter serves every request, which works because they run one after another. Returning
  // true lets the body continue.
  const net::ResponseReader counting{.onBody = [&](std::string_view chunk) {
    counted += chunk.size();
    return true;
  }};
  direct.reader = counting;
  fresh.reader = counting;
  const auto measure = [&](const std::string& pathAndQuery, int n, std::vector<double>& viaServer,
                           std::vector<double>& viaDirect, std::vector<double>* viaFresh) {
    for (int i = 0; i < n; ++i) {
      net::ClientRequest forwarded;
      forwarded.url = "http://127.0.0.1:4533" + pathAndQuery;
      net::ClientRequest plain;
      plain.url = "https://127.0.0.1:" + cfg.Port + cfg.Prefix + pathAndQuery;
      // Returns the body bytes counted for this call, or the largest size_t on failure. Zero would
      // not do as the failure mark, since a body may be empty.
      const auto timed = [&](auto call, std::vector<double>& into) {
        counted = 0;
        const auto start = steady_clock::now();
        const bool ok = call().has_value();
        into.push_back(millisSince(start));
        return ok ? counted : std::numeric_limits<size_t>::max();
      };
      const auto viaTransport = [&] { return timed([&] { return server->RoundTrip(Context::background(), forwarded, counting); }, viaServer); };
      const auto viaKept = [&] { return timed([&] { return net::fetch(Context::background(), plain, direct); }, viaDirect); };
      // Alternating the order keeps either path from always finding the peer just woken.
      size_t a = 0, b = 0;
      if (i % 2 == 0) {
        a = viaTransport();
        b = viaKept();
      } else {
        b = viaKept();
        a = viaTransport();
      }
      // Two failed requests would also compare equal, hence the second test. The request on a new
      // connection runs last, and only if the first two agreed; its body must have the same length
      // too.
      bool same = a == b && a != std::numeric_limits<size_t>::max();
      if (viaFresh != nullptr) same = same && timed([&] { return net::fetch(Context::background(), plain, fresh); }, *viaFresh) == a;
      if (!same) {
        std::fprintf(stderr, "request failed\n");
        std::exit(1);
      }
    }
  };
  std::vector<double> smallServer, smallDirect, smallFresh, largeServer, largeDirect;
  measure("/rest/ping.view?" + auth, small, smallServer, smallDirect, &smallFresh);
  // No body callback is set here, so the answer is collected as text, up to 1 MiB. The search
  // pattern is 7 characters long: in "id": "x1" it starts at 0, the value at 7 and the closing
  // quote is at 9, which gives x1.
  const std::string bigId = [&] {
    net::ClientRequest r;
    r.url = "http://127.0.0.1:4533/rest/search3.view?" + auth + "&query=big";
    const std::string body = server->RoundTrip(Context::background(), r, {.maxBodyBytes = 1 << 20})->body;
    const size_t at = body.find("\"id\": \"") + 7;
    return body.substr(at, body.find('"', at) - at);
  }();
  // Large files are compared over the kept connection only, so no list is passed for new
  // connections.
  measure("/rest/download.view?" + auth + "&id=" + bigId, large, largeServer, largeDirect, nullptr);

  // The results compare medians, not single pairs: 1.5 ms via the server and 1.2 ms direct give
  // 0.3 added and a ratio of 1.25.
  const double ss = median(smallServer), sd = median(smallDirect), ls = median(largeServer), ld = median(largeDirect);
  std::printf("small_request_ms via_server=%.3f direct_kept=%.3f added_ms=%.3f ratio=%.3f direct_new_connection=%.3f (n=%d)\n",
              ss, sd, ss - sd, ss / sd, median(smallFresh), small);
  std::printf("file_50MiB_ms via_server=%.1f direct=%.1f ratio=%.3f (n=%d)\n", ls, ld, ls / ld, large);
  std::printf("launch_ms median=%.1f fake_own_start_ms median=%.1f beyond_own_start_ms=%.1f\n", median(launches),
              median(ownStarts), median(launches) - median(ownStarts));
  // Stopped while the temporary root, which holds its data folder, still exists.
  server->stop();
  return 0;
}
