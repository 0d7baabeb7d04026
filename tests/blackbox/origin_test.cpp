// The public origin as the internet meets it: tavlin-origin-serve (the host's handler and TLS
// listener without ACME) in front of a stand-in music server, driven by curl, h2load, openssl
// and hand-made bytes over TLS.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/text.h"
#include "editor/editor.h"
#include "host_process.h"
#include "net/http_server.h"
#include "net/listen.h"
#include "temp_dir.h"
#include "tls_client.h"

namespace tavlin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 50 MiB, or 52,428,800 bytes: exactly 800 pieces of 65,536, the size in which the music server
// writes a song. The time and memory limits in the tests below are worked out against this size.
constexpr size_t kSongBytes = 50 * 1024 * 1024;
constexpr std::string_view kName = "music.example.com";

// The bytes are built once, on first use, from a fixed seed, so each caller sees the same song.
// They do not repeat in any simple pattern, so a lost, doubled or misplaced piece changes the hash
// the tests compare.
const std::string& song() {
  static const std::string bytes = [] {
    std::string s(kSongBytes, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < s.size(); i += 8) {
      // A xorshift generator: each step mixes the state with shifted copies of itself. The seed
      // must not be zero, because zero would stay zero and the song would be all NUL bytes.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(s.data() + i, &x, std::min<size_t>(8, s.size() - i));
    }
    return s;
  }();
  return bytes;
}

// A stand-in music server that streams a 50 MB song with ranges, and can redirect, set cookies,
// answer slowly or die mid-song, and refuses the password "wrong" in the format asked for (XML
// unless "f" says json or jsonp, as Subsonic servers do). It remembers every request it saw.
class MusicServer {
 public:
  // A copy of the request as it arrived, so tests can look at it after the exchange is over.
  struct Seen {
    std::string method, target, body;
    net::Headers headers;
  };

  MusicServer() : server_({.readHeaderTimeout = 10s, .readTimeout = 10s, .idleTimeout = 60s}, [this](net::HttpRequest& r, net::ResponseWriter& w) {
    answer(r, w);
  }) {
    // The socket is already listening and `url_` is set before the thread starts, so the origin
    // can be pointed at this server as soon as the constructor returns.
    auto fd = net::listenLoopback();
    url_ = "http://" + net::localAddress(fd->get());
    thread_ = std::thread([this, fd = fd->release()] { server_.serve(fd); });
  }
  ~MusicServer() {
    // Closing comes first: the thread runs `serve`, and `join` can return only after `serve` has.
    // A thread still joinable at its destruction would end the whole test program.
    server_.close();
    thread_.join();
  }
  const std::string& url() const { return url_; }
  // Returns a copy made under the lock, because requests may still be added while a test walks
  // through the list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Clears the list of requests only; the counts of streamed bytes and abandoned transfers go on
  // from where they were.
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Bytes of songs handed to the origin so far.
  size_t streamed() const { return streamed_; }
  // Waits until a song transfer ended because the reader went away.
  bool streamAbandonedWithin(std::chrono::milliseconds timeout) {
    // The count is checked under the lock before the wait begins, so a transfer abandoned before
    // this call is seen too.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return abandoned_ > 0; });
  }

 private:
  void answer(net::HttpRequest& r, net::ResponseWriter& w) {
    {
      // The lock has a scope of its own. The answer below may sleep, wait or stream for seconds,
      // which would block `seen()`, and the streaming loop takes the same non-recursive mutex
      // again when the reader leaves.
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.target, r.body, r.headers});
    }
    const std::string target = r.target;
    // Without a "?" `find` returns `npos`, and `substr` then yields the whole target.
    const std::string path = target.substr(0, target.find('?'));
    net::Headers h;
    if (path == "/rest/stream.view") {
      if (target.find("slow=1") != std::string::npos) std::this_thread::sleep_for(3s);
      // Both ends are inclusive, as in a Range header, which is why the length below is `to - from
      // + 1`.
      size_t from = 0, to = kSongBytes - 1;
      int status = 200;
      if (auto range = r.headers.get("Range"); range && range->starts_with("bytes=")) {
        // Handles "from-" and "from-to". "bytes=1000000-1999999" gives from 1000000 and to
        // 1999999, a length of 1,000,000; "bytes=1000000-" leaves `to` at the last byte of the
        // song.
        const std::string byteRange = range->substr(6);
        from = std::stoul(byteRange.substr(0, byteRange.find('-')));
        if (byteRange.back() != '-') to = std::stoul(byteRange.substr(byteRange.find('-') + 1));
        status = 206;
        h.add("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(kSongBytes));
      }
      h.add("Content-Type", "audio/mpeg");
      h.add("Accept-Ranges", "bytes");
      h.add("Content-Length", std::to_string(to - from + 1));
      if (!w.head(status, h)) return;
      // The head has gone out with the full Content-Length, so a HEAD request learns the size of
      // the song without a body.
      if (r.method == "HEAD") return;
      const bool die = target.find("die=1") != std::string::npos;
      for (size_t at = from; at <= to; at += 65536) {
        // The full length is already promised, so stopping here leaves the answer visibly short.
        // For the whole song, half of `to - from` is 26,214,399; the first offset above it is
        // 26,214,400, so 400 of the 800 pieces go out before the abort.
        if (die && at - from > (to - from) / 2) return w.abort();
        // The last piece is cut to what is left. A range of 1,000,000 bytes goes out as 15 pieces
        // of 65,536 and one of 16,960.
        const std::string_view piece = std::string_view(song()).substr(at, std::min<size_t>(65536, to + 1 - at));
        // Counted before the write, so a piece that is still blocked in `body` is already included
        // in `streamed()`.
        streamed_ += piece.size();
        if (!w.body(piece)) {
          // The count changes under the mutex that `streamAbandonedWithin` waits with, so its
          // wake-up cannot slip in between its check and its wait.
          std::lock_guard lock(mu_);
          ++abandoned_;
          changed_.notify_all();
          return;
        }
      }
      return;
    }
    // The successful answer is the starting point; the branches below change parts of it or
    // replace it. The cover art path is tested before the switches in the query, so those have no
    // effect on it.
    net::HttpResponse out;
    out.headers.add("Content-Type", "application/json");
    out.body = R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome"}})";
    if (path == "/rest/getCoverArt.view") {
      out.headers.set("Content-Type", "image/png");
      out.body = "\x89PNG cover";
    } else if (target.find("redirect=1") != std::string::npos) {
      out.status = 302;
      out.headers.add("Location", "https://elsewhere.example/");
    } else if (target.find("cookie=1") != std::string::npos) {
      // The status is left as it was, so the origin has an ordinary answer to pass on and the test
      // can look at which header fields survive.
      out.headers.add("Set-Cookie", "nd=1; Path=/");
      out.headers.add("Location", "https://elsewhere.example/");
      out.headers.add("Link", "<https://elsewhere.example/>; rel=preload");
    } else if (target.find("slow=1") != std::string::npos) {
      std::this_thread::sleep_for(3s);
    } else if (target.find("stall=1") != std::string::npos) {
      // Never answers: waits until the origin gives up and closes the connection (a minute at most).
      auto limit = withTimeout(r.context, 60s);
      limit.context.wait();
      return;
    } else if (target.find("p=wrong") != std::string::npos) {
      out = wrongLogin(target);
    }
    w.complete(std::move(out));
  }

  // The HTTP status is left at its default, as for a good login. The failure shows only in the
  // body, so whoever counts failures must read the body in each of these formats.
  static net::HttpResponse wrongLogin(const std::string& target) {
    const std::string json =
        R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"navidrome","serverVersion":"0.53.3",)"
        R"("openSubsonic":true,"error":{"code":40,"message":"Wrong username or password"}}})";
    net::HttpResponse out;
    // jsonp is tested before json, because "f=json" is also found inside "f=jsonp" and would take
    // the jsonp requests as well.
    if (target.find("f=jsonp") != std::string::npos) {
      out.headers.add("Content-Type", "application/javascript");
      out.body = "cb(" + json + ")";
    } else if (target.find("f=json") != std::string::npos) {
      out.headers.add("Content-Type", "application/json");
      out.body = json;
    } else {
      out.headers.add("Content-Type", "application/xml");
      out.body = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                 "\n"
                 R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="failed" version="1.16.1" )"
                 R"(type="navidrome" serverVersion="0.53.3" openSubsonic="true"><error code="40" )"
                 R"(message="Wrong username or password"></error></subsonic-response>)";
    }
    return out;
  }

  // Guards `seen_` and `abandoned_`; `changed_` is signalled when the latter grows.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  int abandoned_ = 0;
  // Atomic because tests read it without the lock while a song is being streamed.
  std::atomic<size_t> streamed_ = 0;
  // Declared after the mutex, the list and the counters its handler uses, so they are built before
  // it and destroyed after it.
  net::HttpServer server_;
  std::string url_;
  std::thread thread_;
};

// The result of any command run here, not just curl. `exit` is 0 on success, the program's own
// status if it failed with one, and -1 for any other error. `out` is standard output alone.
struct CurlResult {
  int exit = 0;
  std::string out;
};

// Runs the program found on the search path and waits for it, with a limit of 60 s so that a hung
// transfer cannot hang the test. Standard error is captured apart, so it does not mix with the
// output that tests compare.
CurlResult run(const std::string& program, std::vector<std::string> args) {
  CurlResult r;
  std::string err;
  Error e = runCommand(Context::background(), {.program = program, .args = std::move(args), .searchPath = true},
                       {.capturedStdout = &r.out, .capturedStderr = &err, .killAfter = 60s});
  if (e) {
    // The cast gives null when the error is something other than an exit status; that case becomes
    // -1, so callers that expect 0 still fail.
    const auto* status = as<ExitStatusError>(e);
    r.exit = status ? status->status() : -1;
  }
  return r;
}

// The fixture for the whole suite: each test gets its own directory, music server and origin
// process. `start` makes the certificate, launches the origin in front of `music_` and learns its
// port; the curl and TLS helpers then build on `port_` and `certPem_`. A test that needs other
// flags calls `start` again.
class Origin : public ::testing::Test {
 protected:
  // If an assertion in `start` fails here, gtest skips the test body, so tests may rely on a
  // running origin.
  void SetUp() override { start({}); }

  void start(std::vector<std::string> extra) {
    const std::string cert = dir_.path() + "/cert.pem", key = dir_.path() + "/key.pem";
    // The certificate is made on the first call only. A second `start` in the same test reuses it,
    // so the clients go on trusting the same file.
    if (!fs::exists(cert)) {
      // Self-signed, so the certificate is its own trust anchor: curl gets the file through
      // `--cacert` and TlsClient gets its text. The subjectAltName is needed because clients match
      // the host name against that field.
      ASSERT_EQ(run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                key, "-out", cert, "-days", "2", "-subj", "/CN=music.example.com", "-addext",
                                "subjectAltName=DNS:music.example.com"})
                    .exit,
                0);
    }
    certPem_ = readFile(cert, 1 << 20).value();
    // Port 0 lets the system choose a free port, so that tests do not collide; the chosen one is
    // read back from the origin's first line.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--name", std::string(kName), "--cert", cert,
                                     "--key",    key,           "--upstream", music_.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Destroys the old host before the new one is made. The assignment alone would construct the
    // new one first and only then drop the old.
    host_.reset();
    host_ = std::make_unique<HostProcess>(TAVLIN_ORIGIN_SERVE_BINARY, HostOptions{.args = args});
    const auto line = host_->firstLine();
    ASSERT_TRUE(line && line->starts_with("listening on 127.0.0.1:")) << host_->stdoutText();
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }

  std::string base() const { return "https://music.example.com:" + std::to_string(port_); }
  std::vector<std::string> curlArgs(const std::string& protocol) const {
    // The Host a phone sends to port 443; the test's port would be refused.
    return {"-sS", protocol, "--cacert", dir_.path() + "/cert.pem", "--resolve",
            "music.example.com:" + std::to_string(port_) + ":127.0.0.1", "-H", "Host: music.example.com"};
  }
  // The shared arguments come first, then those of the caller, which include the URL. The protocol
  // is a curl flag such as `--http2`.
  CurlResult curl(const std::string& protocol, std::vector<std::string> more) {
    auto args = curlArgs(protocol);
    args.insert(args.end(), more.begin(), more.end());
    return run("curl", args);
  }
  // Opens a fresh connection with a new curl process, so it shows that the origin is still alive
  // and accepting after whatever the test did on its own connection. `-w` puts the status code
  // behind the body, hence the check at the end of the output.
  void othersStillServed() {
    auto r = curl("--http2", {"-w", " %{http_code}", base() + "/rest/ping.view?u=a"});
    EXPECT_TRUE(r.out.ends_with(" 200")) << r.out;
  }
  // Offers HTTP/1.1 alone unless told otherwise, so that bytes written by hand in that protocol
  // are read as such.
  TlsClient client(std::vector<std::string> protocols = {"http/1.1"}) {
    return TlsClient(port_, {.serverName = std::string(kName), .protocols = std::move(protocols), .trustedPem = certPem_});
  }

  // The order matters at the end of a test: members are destroyed in reverse, so the origin goes
  // before the music server it talks to and before the directory with its certificate and key.
  TempDir dir_;
  MusicServer music_;
  std::unique_ptr<HostProcess> host_;
  std::string certPem_;
  int port_ = 0;
};

// Returns the 32 raw bytes, not hex, so the result is fit for comparing but not for printing. That
// is why callers put the comparison inside `EXPECT_TRUE`.
std::string sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A client guessing passwords from one address is turned away after ten failures, over either
// protocol and in whichever format it asks, while a phone on another address goes on streaming.
TEST_F(Origin, AClientGuessingPasswordsIsTurnedAwayAfterTenFailures) {
  // The format goes by `i % 4` and the protocol by `i % 2`, so the default and jsonp go over
  // HTTP/1.1 and json and xml over HTTP/2. Each failure must be recognised for the count to reach
  // ten.
  const std::vector<std::string> formats = {"", "&f=json", "&f=jsonp&callback=cb", "&f=xml"};
  for (int i = 0; i < 10; ++i) {
    const std::string protocol = i % 2 == 0 ? "--http1.1" : "--http2";
    auto r = curl(protocol, {"--interface", "127.0.0.2", "-w", " %{http_code}",
                             base() + "/rest/ping.view?u=admin&p=wrong&v=1.16.1&c=guess" + formats[i % formats.size()]});
    EXPECT_TRUE(r.out.ends_with(" 200")) << i << ": " << r.out;
    // Error code 40 appears in the body in every format, so this checks that the refusal itself
    // reached the client.
    EXPECT_NE(r.out.find("40"), std::string::npos) << i << ": " << r.out;
  }
  // Now with another password and on new connections: the refusal goes by the address, not by the
  // connection, the protocol or what is sent.
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    auto refused = curl(protocol, {"--interface", "127.0.0.2", "-D", "-", "-o", "/dev/null",
                                   base() + "/rest/stream.view?id=1&u=admin&p=right"});
    EXPECT_TRUE(refused.out.starts_with(protocol == "--http2" ? "HTTP/2 429" : "HTTP/1.1 429")) << refused.out;
    const size_t at = asciiLower(refused.out).find("retry-after: ");
    ASSERT_NE(at, std::string::npos) << refused.out;
    // Lowering the case keeps the length, so the position also holds in the original text; 13 is
    // the length of "retry-after: ". The value may be up to a minute below 600, which leaves room
    // for the time the test has taken.
    const int wait = std::stoi(refused.out.substr(at + 13));
    EXPECT_GE(wait, 540);
    EXPECT_LE(wait, 600);
  }
  const auto seen = music_.seen();
  // The two refused requests also carry "u=admin", so the count would be 12 had they been passed
  // on.
  EXPECT_EQ(std::ranges::count_if(seen, [](const auto& s) { return s.target.find("u=admin") != std::string::npos; }), 10)
      << "nothing of the guessing address reaches the music server after its tenth failure";

  const std::string file = dir_.path() + "/song.out";
  auto phone = curl("--http2", {"--interface", "127.0.0.3", "-o", file, "-w", "%{http_code}",
                                base() + "/rest/stream.view?id=1&u=a&t=b&s=c&v=1.16.1&c=phone"});
  EXPECT_EQ(phone.out, "200");
  EXPECT_TRUE(sha256(readFile(file, kSongBytes + 1).value()) == sha256(song())) << "the song's bytes differ";
}

TEST_F(Origin, SongAndCoverArtStreamWithRangesOverBothProtocols) {
  const std::string file = dir_.path() + "/song.out";
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    // `%{http_version}` shows which protocol was really used, so a silent fall back from HTTP/2 to
    // HTTP/1.1 fails the test.
    auto full = curl(protocol, {"-o", file, "-w", "%{http_version} %{http_code} %{size_download}",
                                base() + "/rest/stream.view?id=1&u=a&t=b&s=c&v=1.16.1&c=phone&f=json"});
    ASSERT_EQ(full.exit, 0);
    EXPECT_EQ(full.out, (protocol == "--http2" ? "2 200 " : "1.1 200 ") + std::to_string(kSongBytes));
    EXPECT_TRUE(sha256(readFile(file, kSongBytes + 1).value()) == sha256(song())) << "the song's bytes differ";

    // Both ends count: 1999999 - 1000000 + 1 is 1,000,000 bytes, which must equal the same slice
    // of the song.
    auto range = curl(protocol, {"-o", file, "-H", "Range: bytes=1000000-1999999", "-w", "%{http_code}",
                                 base() + "/rest/stream.view?id=1"});
    ASSERT_EQ(range.exit, 0);
    EXPECT_EQ(range.out, "206");
    EXPECT_TRUE(readFile(file, kSongBytes).value() == song().substr(1000000, 1000000));

    auto head = curl(protocol, {"-I", base() + "/rest/stream.view?id=1"});
    ASSERT_EQ(head.exit, 0);
    // Field names are lower case in HTTP/2 but may be written otherwise in HTTP/1.1, so the output
    // is lowered before the search.
    EXPECT_NE(asciiLower(head.out).find("content-length: " + std::to_string(kSongBytes)), std::string::npos) << head.out;

    auto cover = curl(protocol, {"-D", "-", base() + "/rest/getCoverArt.view?id=al-1&size=300"});
    ASSERT_EQ(cover.exit, 0);
    EXPECT_NE(cover.out.find("\x89PNG cover"), std::string::npos);
    EXPECT_NE(asciiLower(cover.out).find("content-type: image/png"), std::string::npos);
  }
}

TEST_F(Origin, TheMusicServerSeesNoCookieAuthorizationOrPhoneAddress) {
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    // Starts each protocol with an empty list, so that the size of 1 below counts this request
    // alone.
    music_.forget();
    auto r = curl(protocol, {"-H", "Cookie: nd=secret", "-H", "Authorization: Basic YWRtaW46YWRtaW4=", "-H",
                             "If-None-Match: \"x\"", "-A", "phone/1.0", base() + "/rest/getAlbum.view?id=1&u=a&t=b&s=c"});
    ASSERT_EQ(r.exit, 0) << protocol;
    const auto seen = music_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/rest/getAlbum.view?id=1&u=a&t=b&s=c");
    std::vector<std::string> names;
    // Compares the complete list of names, so any further field that gets through fails the test.
    // That covers the User-Agent set with `-A` and curl's own Accept, and also a field in which
    // the origin might pass on the client's address. Sorting makes the order irrelevant.
    for (const auto& [n, v] : seen[0].headers.all()) names.push_back(asciiLower(n));
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"host", "if-none-match"})) << protocol;
    EXPECT_EQ(seen[0].headers.get("Host"), music_.url().substr(7));
  }
}

TEST_F(Origin, RedirectsAndTrackingFieldsNeverReachThePhone) {
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    auto redirect = curl(protocol, {"-D", "-", base() + "/rest/getAlbum.view?redirect=1"});
    // The redirect is replaced as a whole: its status becomes 502 and the text is the same as for
    // a music server that does not answer.
    EXPECT_NE(redirect.out.find(" 502"), std::string::npos) << redirect.out;
    EXPECT_NE(redirect.out.find("Local music server unavailable\n"), std::string::npos);
    EXPECT_EQ(asciiLower(redirect.out).find("location"), std::string::npos);
    auto cookie = curl(protocol, {"-D", "-", base() + "/rest/getAlbum.view?cookie=1"});
    EXPECT_NE(cookie.out.find(" 200"), std::string::npos) << cookie.out;
    // With the colon the search hits a header field and not a word such as "link" elsewhere in the
    // output.
    for (const std::string field : {"set-cookie", "location", "link"}) {
      EXPECT_EQ(asciiLower(cookie.out).find(field + ":"), std::string::npos) << field;
    }
  }
}

struct WireCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* label;
  // The exact bytes to send, so that a case can break rules that an HTTP client library would
  // keep.
  std::string request;
  int status;
};

// Built on Origin, so each case runs against an origin and a music server of its own, and an empty
// list of requests really means that this request was held back.
class WireRefusals : public Origin, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireRefusals, AreAnsweredBeforeAnythingReachesTheMusicServer) {
  TlsClient c = client();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(GetParam().request));
  const auto answer = c.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, GetParam().status);
  // The fixed texts are checked for 404 and 502 only; for the other statuses the number is enough.
  if (answer->status == 404) {
    EXPECT_EQ(answer->body, "404 page not found\n");
  } else if (answer->status == 502) {
    EXPECT_EQ(answer->body, "Local music server unavailable\n");
  }
  // gtest evaluates the message only when the check fails, that is, when the list has an element,
  // so `front()` is not called on an empty one.
  EXPECT_TRUE(music_.seen().empty()) << music_.seen().front().target;
}

// `more` must consist of whole lines, each with its own line end, because the last "\r\n" written
// here is the empty line that closes the head.
std::string get(const std::string& target, const std::string& host = "music.example.com", const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}
const std::string kPing = "/rest/ping.view?u=a&t=b&s=c&v=1.16.1&c=phone";

// Each case differs from a request that would pass in one respect. "ping%2eview" would decode to
// an allowed path but is refused as written. The two-megabyte body is sent in full and gets 502,
// not 413. The last case has 32,768 bytes in one field value alone, so its head is over the limit,
// whereas the next test fits one exactly.
INSTANTIATE_TEST_SUITE_P(
    Origin, WireRefusals,
    ::testing::Values(
        WireCase{"OtherPort", get(kPing, "music.example.com:14533"), 404},
        WireCase{"IpInsteadOfName", get(kPing, "127.0.0.1"), 404},
        WireCase{"AbsoluteForm", get("https://music.example.com" + kPing), 404},
        WireCase{"PercentEncoded", get("/rest/ping%2eview?u=a"), 404},
        WireCase{"DotDot", get("/rest/../rest/ping.view"), 404},
        WireCase{"UnknownPath", get("/rest/getUsers.view?u=a"), 404},
        WireCase{"NavidromeUi", get("/app/"), 404},
        WireCase{"EditorWithoutGrant", "POST /tavlin/v1/track HTTP/1.1\r\nHost: music.example.com\r\nContent-Length: 2\r\n\r\n{}", 404},
        WireCase{"Delete", "DELETE " + kPing + " HTTP/1.1\r\nHost: music.example.com\r\n\r\n", 405},
        WireCase{"PostJson",
                 "POST /rest/scrobble.view HTTP/1.1\r\nHost: music.example.com\r\nContent-Type: application/json\r\n"
                 "Content-Length: 2\r\n\r\n{}",
                 415},
        WireCase{"Upgrade", get(kPing, "music.example.com", "Upgrade: websocket\r\nConnection: Upgrade\r\n"), 400},
        WireCase{"TwoMegabyteBody",
                 "POST /rest/createPlaylist.view HTTP/1.1\r\nHost: music.example.com\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: 2097152\r\n\r\n" + std::string(2097152, 'a'),
                 502},
        WireCase{"LengthBesideChunked",
                 "POST /rest/scrobble.view HTTP/1.1\r\nHost: music.example.com\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 400},
        WireCase{"TwoLengths",
                 "POST /rest/scrobble.view HTTP/1.1\r\nHost: music.example.com\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nid=12",
                 400},
        WireCase{"ObsoleteLineFolding", get(kPing, "music.example.com", "X-Folded: a\r\n b\r\n"), 400},
        WireCase{"TwoHosts", get(kPing, "music.example.com", "Host: other.example.com\r\n"), 400},
        WireCase{"HeadOverTheLimit", get(kPing, "music.example.com", "X-Big: " + std::string(32768, 'b') + "\r\n"), 431}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Origin, HeadsAtTheLimitPassAndTheCaseOfTheNameIsFree) {
  TlsClient c = client();
  // A whole head of exactly 32768 bytes.
  std::string head = get(kPing, "MUSIC.Example.COM", "X-Pad: ");
  // `head` ends in a single line end, since "X-Pad: " brought none of its own. Dropping those 2
  // bytes, adding 32768 - size - 2 letters and then the 4 closing bytes gives (size - 2) + (32768
  // - size - 2) + 4 = 32768.
  const std::string padded = head.substr(0, head.size() - 2) + std::string(32768 - head.size() - 2, 'p') + "\r\n\r\n";
  ASSERT_EQ(padded.size(), 32768u);
  ASSERT_TRUE(c.send(padded));
  const auto answer = c.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(Origin, APhoneThatHangsUpEndsTheTransferFromTheMusicServer) {
  for (const std::string protocol : {"http/1.1", "h2"}) {
    SCOPED_TRACE(protocol);
    {
      TlsClient c = client({protocol});
      ASSERT_EQ(c.protocol(), protocol);
      if (protocol == "h2") {
        // An HTTP/2 connection opens with the fixed preface and a SETTINGS frame; only then may
        // the request follow. END_STREAM says that it has no body.
        ASSERT_TRUE(c.send(std::string(h2::kPreface) + h2::frame(h2::SETTINGS, 0, 0, "") +
                           h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 1,
                                     h2::headerBlock({{":method", "GET"}, {":scheme", "https"},
                                                      {":authority", "music.example.com"},
                                                      {":path", "/rest/stream.view?id=1"}}))));
      } else {
        ASSERT_TRUE(c.send(get("/rest/stream.view?id=1")));
      }
      // At least 1000 bytes show that the song itself is flowing and not just its head, so the
      // hang-up at the end of this scope falls in the middle of a transfer.
      ASSERT_GE(c.readSome(32768, 5s).size(), 1000u);
    }  // hangs up
    EXPECT_TRUE(music_.streamAbandonedWithin(10s));
  }
}

// The origin reads the music server no faster than the phone reads it: a phone that stops
// reading holds the song where the sockets between are full, and gets the rest when it reads on.
TEST_F(Origin, APhoneThatStopsReadingHoldsTheMusicServerBack) {
  TlsClient c = client({"http/1.1"});
  ASSERT_TRUE(c.send(get("/rest/stream.view?id=1")));
  size_t got = c.readSome(32768, 5s).size();
  ASSERT_GT(got, 0u);
  size_t held = music_.streamed();
  // Samples the count every 300 ms, for 15 s at most, until two samples agree: the buffers in
  // between are then full and the music server is blocked in its write.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(300ms);
    if (music_.streamed() == held) break;
    held = music_.streamed();
  }
  // What was taken in must be under 25 MiB; an origin that read ahead without regard to the phone
  // would come close to the full 50.
  EXPECT_LT(held, kSongBytes / 2) << "the origin took the song in faster than the phone read it";
  // (Never more than is still to come, the head included in `got`, so that no read waits.)
  for (int i = 0; i < 100000 && got < kSongBytes; ++i) got += c.readSome(std::min<size_t>(1 << 20, kSongBytes - got), 5s).size();
  EXPECT_GE(got, kSongBytes) << "the rest of the song did not come";
  // The music server counts a piece before writing it. The bytes still unread here are no more
  // than the length of the head, far less than one piece, so the last piece must have been
  // counted.
  EXPECT_EQ(music_.streamed(), kSongBytes);
}

// A music server that does not begin its answer within the real 30 s is given up on: the phone
// is told it is unavailable, at 30 s and not before.
TEST_F(Origin, AMusicServerSilentForThirtySecondsIsUnavailable) {
  const auto from = std::chrono::steady_clock::now();
  const auto r = curl("--http1.1", {"-w", " %{http_code}", base() + "/rest/getAlbum.view?stall=1"});
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  // The body comes first, then the status that `-w` appends after a space.
  EXPECT_EQ(r.out, "Local music server unavailable\n 502");
  EXPECT_GE(after, 29.9);
  // The music server would hold this request for 60 s, so an end at about 30 s comes from the
  // origin's own limit.
  EXPECT_LE(after, 33.0);
}

TEST_F(Origin, AMusicServerDyingMidSongIsACutNotAnEnd) {
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    auto r = curl(protocol, {"-o", "/dev/null", base() + "/rest/stream.view?id=1&die=1"});
    // The 200 and the full length were sent long before the break, so no error status can follow.
    // The cut must show in the transfer itself, as a body shorter than promised or a reset stream,
    // and curl then exits with an error.
    EXPECT_NE(r.exit, 0) << protocol << ": a broken song looked complete";
  }
}

TEST_F(Origin, SlowAnswersHoldNoOtherRequest) {
  // Twenty requests that the music server takes seconds to answer, over both protocols...
  std::vector<std::future<CurlResult>> slow;
  for (int i = 0; i < 10; ++i) {
    for (const std::string protocol : {"--http1.1", "--http2"}) {
      // `std::launch::async` makes each request start now; a deferred one would start only at
      // `get()`. `protocol` is captured by value because the loop variable is gone before the
      // thread is done.
      slow.push_back(std::async(std::launch::async, [this, protocol] {
        return curl(protocol, {"-o", "/dev/null", "-w", "%{http_code}", base() + "/rest/getAlbum.view?slow=1"});
      }));
    }
  }
  // Gives the slow requests time to reach the music server, which holds them for 3 s. The quick
  // one must come back within the roughly 2.5 s that are left.
  std::this_thread::sleep_for(500ms);
  // ...while a quick one is answered before any of them.
  auto quick = curl("--http2", {"-w", " %{http_code}", base() + kPing});
  EXPECT_TRUE(quick.out.ends_with(" 200")) << quick.out;
  // A wait of zero only asks whether the result is there; `timeout` means that the request is
  // still running. All are checked before the first `get()`, which would itself wait.
  for (auto& s : slow) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout) << "a slow answer came first";
  for (auto& s : slow) EXPECT_EQ(s.get().out, "200");
}

TEST_F(Origin, TlsChoosesTheCertificateFromTheHello) {
  // No server name, as a phone dialling a bare address: the certificate of the name.
  TlsClient bare(port_, {.serverName = "", .protocols = {"h2", "http/1.1"}, .trustedPem = certPem_});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.peerSubject(), "/CN=music.example.com");
  EXPECT_EQ(bare.protocol(), "h2");
  // A client that offers no protocol list is still accepted, and then no protocol is agreed on.
  TlsClient plain(port_, {.serverName = "", .protocols = {}, .trustedPem = certPem_});
  EXPECT_TRUE(plain.ok());
  EXPECT_EQ(plain.protocol(), "");
  // Another name, or a validation nobody asked for: no handshake.
  EXPECT_FALSE(TlsClient(port_, {.serverName = "other.example.com", .protocols = {"h2"}, .trustedPem = ""}).ok());
  EXPECT_FALSE(TlsClient(port_, {.serverName = std::string(kName), .protocols = {"acme-tls/1"}, .trustedPem = ""}).ok());
  // Nothing older than TLS 1.2; sessions resume.
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(run("openssl", {"s_client", "-connect", address, "-tls1_1", "-servername", std::string(kName)}).exit, 0);
  const std::string session = dir_.path() + "/session.pem";
  // `echo` ends the input of s_client, so it closes after the handshake. Both runs are held to TLS
  // 1.2, where the session is complete with the handshake; in TLS 1.3 tickets arrive later and
  // might miss the file.
  ASSERT_EQ(run("sh", {"-c", "echo | openssl s_client -connect " + address + " -tls1_2 -sess_out " + session}).exit, 0);
  const auto resumed = run("sh", {"-c", "echo | openssl s_client -connect " + address + " -tls1_2 -sess_in " + session});
  // s_client prints "Reused" for a resumed session and "New" for a full handshake.
  EXPECT_NE(resumed.out.find("Reused, TLSv1.2"), std::string::npos) << resumed.out;
}

// Hand-made HTTP/2 abuse: each must end that connection (or stream) without costing the
// origin its other clients.
class Http2Abuse : public Origin {
 protected:
  // Returns a connection on which HTTP/2 is agreed and the opening preface and SETTINGS are sent,
  // so a test can go straight on with its own frames. The server's frames are left unread for the
  // test to collect.
  std::unique_ptr<TlsClient> h2Client() {
    auto c = std::make_unique<TlsClient>(port_, TlsClientOptions{.serverName = std::string(kName), .protocols = {"h2"}});
    EXPECT_EQ(c->protocol(), "h2");
    c->send(std::string(h2::kPreface) + h2::frame(h2::SETTINGS, 0, 0, ""));
    return c;
  }
  // With the default flags this is a complete GET without a body. Stream numbers of a client must
  // be odd and rising, which is up to the caller.
  static std::string request(uint32_t stream, const std::string& path = "/rest/ping.view?u=a", uint8_t flags = h2::END_HEADERS | h2::END_STREAM) {
    return h2::frame(h2::HEADERS, flags, stream,
                     h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "music.example.com"}, {":path", path}}));
  }
  static bool hasGoAway(const std::string& bytes) {
    for (const auto& f : h2::frames(bytes)) {
      if (f.type == h2::GOAWAY) return true;
    }
    return false;
  }
};

TEST_F(Http2Abuse, PingAndSettingsFloodsEndTheConnection) {
  for (const uint8_t type : {uint8_t(h2::PING), uint8_t(h2::SETTINGS)}) {
    auto c = h2Client();
    // Each frame is valid by itself, a PING with its 8 bytes and an empty SETTINGS, so it is the
    // number of them that ends the connection and not a malformed frame.
    const std::string one = h2::frame(type, 0, 0, type == h2::PING ? std::string(8, 'p') : std::string());
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += one;
    // Never reading: the acknowledgements pile up until the origin gives up on us.
    bool sending = true;
    // Up to 400,000 frames; the loop stops early once a send fails because the origin has closed.
    for (int i = 0; i < 200 && sending; ++i) sending = c->send(burst);
    EXPECT_TRUE(c->closedWithin(15s)) << int(type);
    othersStillServed();
  }
}

TEST_F(Http2Abuse, RapidResetEndsTheConnection) {
  auto c = h2Client();
  std::string burst;
  // The numbers 1, 3, ... 5999 make 3000 streams, each opened and cancelled at once. This keeps
  // the count of open streams low, so a limit on concurrent streams alone would not stop it.
  for (uint32_t id = 1; id < 2 * 3000; id += 2) {
    // The payload is the error code 8, CANCEL. Its length is given because it starts with NUL
    // bytes, which would otherwise end the string.
    burst += request(id) + h2::frame(h2::RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  }
  c->send(burst);
  EXPECT_TRUE(hasGoAway(c->readUntilClosed(15s)));
  // The connection must end before all the requests have been passed on, otherwise the music
  // server would have carried the full load.
  EXPECT_LT(music_.seen().size(), 3000u);
  othersStillServed();
}

TEST_F(Http2Abuse, AHeaderBlockOverTheLimitNeverReachesTheMusicServer) {
  auto c = h2Client();
  const std::string block = h2::headerBlock({{":method", "GET"}, {":scheme", "https"}, {":authority", "music.example.com"},
                                             {":path", "/rest/ping.view"}, {"x-big", std::string(40000, 'b')}});
  // Cut at 16,000 bytes to stay under the 16,384 that HTTP/2 allows in a frame by default, so it
  // is the size of the whole block that is refused. Only the last part carries END_HEADERS.
  std::string frames = h2::frame(h2::HEADERS, h2::END_STREAM, 1, block.substr(0, 16000));
  frames += h2::frame(h2::CONTINUATION, 0, 1, block.substr(16000, 16000));
  frames += h2::frame(h2::CONTINUATION, h2::END_HEADERS, 1, block.substr(32000));
  c->send(frames + request(3));
  const auto answer = h2::frames(c->readSome(1 << 16, 3s));
  bool reset = false, answered3 = false;
  for (const auto& f : answer) {
    // Either answer is accepted: a reset of stream 1 alone, or the end of the whole connection.
    reset |= (f.type == h2::RST_STREAM && f.stream == 1) || f.type == h2::GOAWAY;
    answered3 |= f.type == h2::HEADERS && f.stream == 3;
  }
  EXPECT_TRUE(reset);
  for (const auto& s : music_.seen()) EXPECT_FALSE(s.headers.has("x-big"));
  (void)answered3;
  othersStillServed();
}

TEST_F(Http2Abuse, ContinuationWithoutEndEndsTheConnection) {
  auto c = h2Client();
  // END_HEADERS is missing here and on each CONTINUATION below, so the header block stays open and
  // the request never becomes complete.
  std::string frames = h2::frame(h2::HEADERS, h2::END_STREAM, 1, h2::headerBlock({{":method", "GET"}}));
  for (int i = 0; i < 1000; ++i) frames += h2::frame(h2::CONTINUATION, 0, 1, h2::headerBlock({{"x", "y"}}));
  c->send(frames);
  EXPECT_TRUE(c->closedWithin(10s));
  EXPECT_TRUE(music_.seen().empty());
  othersStillServed();
}

TEST_F(Origin, IdleConnectionsAndSlowHeadersDoNotStallASong) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit on open files to the hard one, as far as a process may go without
  // privileges. Each client here holds a socket.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 12000u) << "the test needs descriptors for its 5,200 clients";
  // The song starts first and keeps streaming while the crowd arrives.
  auto songDone = std::async(std::launch::async, [this] {
    // At 5 MiB a second the 50 MiB last about 10 s, so the song is still running while the crowd
    // connects.
    return curl("--http1.1", {"-o", "/dev/null", "--limit-rate", "5M", "-w", "%{http_code} %{size_download}",
                              base() + "/rest/stream.view?id=1"});
  });
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 5000; ++i) idle.push_back(std::make_unique<TlsClient>(port_, TlsClientOptions{.serverName = std::string(kName)}));
  std::vector<std::unique_ptr<TlsClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<TlsClient>(port_, TlsClientOptions{.serverName = std::string(kName)}));
    // Stops in the middle of the Host line, so the origin is left waiting for the rest of the
    // head.
    slow.back()->send("GET /rest/ping.view HTTP/1.1\r\nHost: music");
  }
  size_t handshaken = 0;
  for (const auto& c : idle) handshaken += c->ok();
  // Allows up to 99 failed handshakes, so the test does not hang on single losses in a crowd of
  // 5000.
  EXPECT_GT(handshaken, 4900u);
  othersStillServed();
  const auto song = songDone.get();
  EXPECT_EQ(song.out, "200 " + std::to_string(kSongBytes));
  // The slow heads end at their time limit, not ours.
  EXPECT_TRUE(slow.front()->closedWithin(10s));
}

// The public listener's time limits at their real values: 5 s to the end of a head, 20 s to the
// end of a whole request, 45 s idle between requests. All three clients run at once, so the test
// waits about as long as the longest limit.
TEST_F(Origin, TimeLimitsHoldAtTheirRealValues) {
  using Clock = std::chrono::steady_clock;
  // `closedAfter` is declared last and so destroyed first. The destructor of a future from
  // `std::async` waits for its thread, so the client outlives the thread that uses it, even when
  // an assertion leaves the test early.
  struct Timed {
    TlsClient client;
    Clock::time_point from;
    std::future<double> closedAfter;
  };
  // Measures on its own thread how long after `from` the origin closes the connection. It keeps a
  // reference, so `t` must stay where it is until the result is there. If the connection outlasts
  // the 60 s, -1 comes back and fails the lower bound.
  auto watch = [](Timed& t) {
    t.closedAfter = std::async(std::launch::async, [&t] {
      if (!t.client.closedWithin(60s)) return -1.0;
      return std::chrono::duration<double>(Clock::now() - t.from).count();
    });
  };

  // A head that never ends: the limit counts from the connection, so `from` is taken before it.
  const auto headFrom = Clock::now();
  Timed head{client(), headFrom, {}};
  // The head lacks its closing empty line, so it is unfinished however long the origin waits.
  ASSERT_TRUE(head.client.send("GET " + kPing + " HTTP/1.1\r\nHost: music.example.com\r\n"));
  watch(head);

  // A whole head, then a body that trickles: one byte a second of the 100 announced.
  const auto bodyFrom = Clock::now();
  Timed body{client(), bodyFrom, {}};
  ASSERT_TRUE(body.client.send("POST /rest/scrobble.view HTTP/1.1\r\nHost: music.example.com\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nid=1"));
  // One thread both writes and reads this connection: a TLS connection is not to be used from two.
  body.closedAfter = std::async(std::launch::async, [&body] {
    for (int i = 0; i < 60; ++i) {
      // `closedWithin(1s)` is both the check and the pause between bytes. At most 60 bytes follow
      // the 4 of "id=1", so the announced 100 are never reached and only the time limit can end
      // the request.
      if (body.client.closedWithin(1s) || !body.client.send("&")) {
        return std::chrono::duration<double>(Clock::now() - body.from).count();
      }
    }
    return -1.0;
  });

  // One answered request, then silence.
  Timed idle{client(), {}, {}};
  ASSERT_TRUE(idle.client.send(get(kPing)));
  const auto answer = idle.client.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The idle limit runs between requests, so the clock starts after the answer has been read. It
  // is set before `watch` starts the thread that reads it.
  idle.from = Clock::now();
  watch(idle);

  // The order of the calls does not matter, since each thread has measured its own time.
  const double headClosed = head.closedAfter.get();
  const double bodyClosed = body.closedAfter.get();
  const double idleClosed = idle.closedAfter.get();
  // The lower bounds sit 0.1 s under the limits for imprecise timing; the upper ones leave 2 to 3
  // s for a busy machine.
  EXPECT_GE(headClosed, 4.9);
  EXPECT_LE(headClosed, 7.0);
  EXPECT_GE(bodyClosed, 19.9);
  EXPECT_LE(bodyClosed, 23.0);
  EXPECT_GE(idleClosed, 44.9);
  EXPECT_LE(idleClosed, 48.0);
  // The body never completed: nothing of it reached the music server.
  for (const auto& seen : music_.seen()) EXPECT_NE(seen.target.rfind("/rest/scrobble.view", 0), 0u) << seen.target;
}

TEST_F(Http2Abuse, OneHundredStreamsAtOnceAndNoMore) {
  auto c = h2Client();
  c->send(h2::frame(h2::SETTINGS, h2::ACK, 0, ""));
  // The server's first SETTINGS announces the limit.
  uint32_t announced = 0;
  for (const auto& f : h2::frames(c->readSome(1 << 12, 1s))) {
    if (f.type != h2::SETTINGS || (f.flags & h2::ACK) != 0) continue;
    // A SETTINGS payload is a row of 6-byte entries: a 2-byte identifier and a 4-byte value, high
    // byte first. Identifier 3 is the limit on concurrent streams, so 00 03 00 00 00 64 announces
    // 100.
    for (size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
      // The cast to unsigned keeps a byte of 0x80 or more from turning negative and spoiling the
      // bits it is combined with.
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(f.payload[at + i]); };
      if (((byte(0) << 8) | byte(1)) == 3) announced = (byte(2) << 24) | (byte(3) << 16) | (byte(4) << 8) | byte(5);
    }
  }
  EXPECT_EQ(announced, 100u);
  // 100 POSTs whose bodies never come: each holds its stream open, and all are taken.
  const auto post = [](uint32_t stream) {
    return h2::frame(h2::HEADERS, h2::END_HEADERS, stream,
                     h2::headerBlock({{":method", "POST"}, {":scheme", "https"}, {":authority", "music.example.com"},
                                      {":path", "/rest/scrobble.view"},
                                      {"content-type", "application/x-www-form-urlencoded"}}));
  };
  std::string burst;
  // Streams 1, 3, ... 199, exactly the announced limit. Without END_STREAM each stays open, so 201
  // is the next free number and the one too many.
  for (uint32_t n = 0; n < 100; ++n) burst += post(1 + 2 * n);
  c->send(burst);
  for (const auto& f : h2::frames(c->readSome(1 << 16, 1s))) {
    EXPECT_NE(f.type, h2::RST_STREAM) << f.stream;
    EXPECT_NE(f.type, h2::GOAWAY);
  }
  // The 101st is refused: nghttp2 ends a connection that ignores the limit it acknowledged.
  c->send(post(201));
  bool refused = false;
  for (const auto& f : h2::frames(c->readSome(1 << 16, 3s))) {
    refused |= (f.type == h2::RST_STREAM && f.stream == 201) || f.type == h2::GOAWAY;
  }
  EXPECT_TRUE(refused);
  othersStillServed();
}

// Request bodies in memory are bounded over all connections (64 MiB, bodies of up to 1 MiB).
// Over HTTP/2 the bound is the flow-control window: one client with 99 streams, each sending
// 1 MiB that never ends, is given windows for about 64 MiB and no more, while its own requests
// without a body (on the 100th stream) are still answered; a phone's upload on another connection waits, and passes
// whole once that client is gone.
TEST_F(Http2Abuse, BodiesAreGivenWindowsOnlyForTheMemoryTheyMayHold) {
  // 99 bodies of 1 MiB would come to 99 MiB, well above the quota of 64, so the windows must run
  // dry before the bodies do. 65,535 is the window that HTTP/2 gives at the start to the
  // connection and, unless SETTINGS says otherwise, to each stream.
  constexpr size_t kQuota = size_t{64} << 20, kBody = size_t{1} << 20, kInitialWindow = 65535;
  auto c = h2Client();
  c->send(h2::frame(h2::SETTINGS, h2::ACK, 0, ""));
  std::string burst;
  // Per stream: the body bytes sent so far, and how many more the server currently allows.
  std::map<uint32_t, size_t> sent, window;
  for (uint32_t n = 0; n < 99; ++n) {
    const uint32_t id = 1 + 2 * n;
    burst += h2::frame(h2::HEADERS, h2::END_HEADERS, id,
                       h2::headerBlock({{":method", "POST"}, {":scheme", "https"}, {":authority", "music.example.com"},
                                        {":path", "/rest/scrobble.view"},
                                        {"content-type", "application/x-www-form-urlencoded"}}));
    sent[id] = 0;
    window[id] = kInitialWindow;
  }
  c->send(burst);

  // Send as the windows allow until the server opens them no further.
  size_t connectionWindow = kInitialWindow, total = 0;
  std::string unread;
  for (;;) {
    std::string data;
    for (auto& [id, n] : sent) {
      while (n < kBody && connectionWindow > 0 && window[id] > 0) {
        // The smallest of four bounds: the default frame limit of 16,384, the rest of this body,
        // and the windows of the connection and the stream. Sending past either window would be a
        // protocol error, and the test would then measure that instead of the quota.
        const size_t piece = std::min({size_t{16384}, kBody - n, connectionWindow, window[id]});
        data += h2::frame(h2::DATA, 0, id, std::string(piece, 'a'));
        n += piece;
        window[id] -= piece;
        connectionWindow -= piece;
        total += piece;
      }
    }
    if (!data.empty()) {
      ASSERT_TRUE(c->send(data));
    }

    // After sending, it only picks up what is already there and goes on. With nothing left to send
    // it waits 3 s for a new window, and silence then means that the server grants no more, which
    // ends the loop.
    const std::string got = c->readSome(1, data.empty() ? 3s : 0ms);
    if (got.empty() && data.empty()) break;
    unread += got;
    size_t used = 0;
    for (const auto& f : h2::frames(unread)) {
      // A frame is a 9-byte header and its payload. Only the frames parsed are erased below; the
      // start of one that is cut off stays in `unread` for the next round.
      used += 9 + f.payload.size();
      ASSERT_NE(f.type, h2::GOAWAY);
      ASSERT_NE(f.type, h2::RST_STREAM) << f.stream;
      if (f.type != h2::WINDOW_UPDATE || f.payload.size() != 4) continue;
      // The increment is 31 bits, high byte first; the top bit is reserved and masked off. Stream
      // 0 stands for the connection as a whole, any other number for that stream's own window.
      const size_t increment = (size_t(uint8_t(f.payload[0]) & 0x7f) << 24) | (size_t(uint8_t(f.payload[1])) << 16) |
                               (size_t(uint8_t(f.payload[2])) << 8) | uint8_t(f.payload[3]);
      (f.stream == 0 ? connectionWindow : window[f.stream]) += increment;
    }
    unread.erase(0, used);
  }
  // The quota is 67,108,864 bytes. One initial window either way is allowed, because those first
  // 65,535 bytes are granted by the protocol before the server decides anything.
  EXPECT_GE(total, kQuota - kInitialWindow);
  EXPECT_LE(total, kQuota + kInitialWindow);

  // Its requests without a body still get through.
  c->send(request(301, kPing));
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!answered && std::chrono::steady_clock::now() < until) {
    // The buffer is not trimmed here; parsing it again from the start does no harm, since
    // `answered` can only turn true.
    unread += c->readSome(1, 100ms);
    for (const auto& f : h2::frames(unread)) answered |= f.type == h2::HEADERS && f.stream == 301;
  }
  EXPECT_TRUE(answered);

  // A phone's upload elsewhere waits for room...
  const std::string upload = dir_.path() + "/upload";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before curl opens it.
  std::ofstream(upload, std::ios::binary) << std::string(kBody, 'p');
  auto phone = std::async(std::launch::async, [&] {
    return curl("--http2", {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/x-www-form-urlencoded",
                            "--data-binary", "@" + upload, base() + "/rest/scrobble.view"});
  });
  // Still unanswered after 2 s: the other client's bodies hold the memory, so this upload cannot
  // finish yet.
  EXPECT_EQ(phone.wait_for(2s), std::future_status::timeout);
  // ...and gets it once the client holding it all is gone.
  c.reset();
  EXPECT_EQ(phone.get().out, "200");
  size_t whole = 0;
  // Counts requests with a complete body of 1 MiB. Exactly one may be there: the phone's upload,
  // and none of the 99 that never ended.
  for (const auto& seen : music_.seen()) whole += seen.target.starts_with("/rest/scrobble.view") && seen.body.size() == kBody;
  EXPECT_EQ(whole, 1u);
}

TEST_F(Origin, TheEditorIsMountedWithAGrant) {
  fs::create_directory(dir_.path() + "/music");
  const std::string grant = dir_.path() + "/library-edit.json";
  editor::Editor editor(grant);
  ASSERT_TRUE(editor.Enable(dir_.path() + "/music", dir_.path() + "/music"));
  // Replaces the origin that `SetUp` started without a grant by one that has it; the music server
  // stays the same.
  start({"--editor", grant});
  // The editor answers, whatever the method; without a key it asks for one.
  TlsClient c = client();
  c.send("GET /tavlin/v1/track HTTP/1.1\r\nHost: music.example.com\r\n\r\n");
  const auto answer = c.readResponse();
  ASSERT_TRUE(answer);
  // Without a grant a request to this path gets 404, as the EditorWithoutGrant case shows, so any
  // other status means that the editor is mounted.
  EXPECT_NE(answer->status, 404);
  // The path is answered by the origin itself and not passed on to the music server.
  EXPECT_TRUE(music_.seen().empty());
}

}  // namespace
}  // namespace tavlin::testing
