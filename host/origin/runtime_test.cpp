/*
 * Checks how Runtime accepts names and listeners, when it refuses to serve, and how it gets and
 * reuses its certificate. Requests meant for the local music server go through a transport that
 * rewrites their URL to a small ping server, so no real Navidrome is needed. Tests that serve run
 * in a network namespace, collect each outcome as text separated by bars, and compare that text
 * once the namespace run has returned. Serve blocks while it runs, so those tests give it a
 * thread, call Close, and only then join.
 */
#include "origin/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "acme_lab.h"
#include "base/event.h"
#include "base/child_process.h"
#include "net/http_server.h"
#include "net/listen.h"
#include "netns.h"
#include "temp_dir.h"

namespace tavlin::origin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends what is meant for 127.0.0.1:4533 to a stand-in server instead.
class Redirected final : public net::Transport {
 public:
  explicit Redirected(std::string origin) : origin_(std::move(origin)) {}
  Result<net::ClientResponse> RoundTrip(const Context& context, const net::ClientRequest& request,
                                        const net::ResponseReader& reader) override {
    // The request arrives const, so a copy is changed and everything but the URL is passed on as
    // it was.
    net::ClientRequest moved = request;
    moved.url = origin_ + request.url.substr(std::string_view("http://127.0.0.1:4533").size());
    return inner_.RoundTrip(context, moved, reader);
  }
  net::UpstreamPlace place() const override {
    return {.port = static_cast<uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)))};
  }

 private:
  std::string origin_;
  net::DefaultTransport inner_;
};

// A stand-in Navidrome's ping: with `open`, it lets anyone in.
class PingServer {
 public:
  // The handler copies `open`, since it runs long after the constructor's parameter is gone.
  explicit PingServer(bool open = false)
      : server_({}, [open](const net::HttpRequest&) {
          net::HttpResponse r;
          r.headers.set("Content-Type", "application/json");
          // Both answers identify themselves as navidrome, so only the status and error code 10
          // decide whether the source counts as protected.
          r.body = open ? R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome","serverVersion":"0.53"}})"
                        : R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"navidrome","serverVersion":"0.53","error":{"code":10,"message":"missing"}}})";
          return r;
        }) {
    auto fd = net::listenLoopback();
    origin_ = "http://" + net::localAddress(fd->get());
    // The descriptor is released into the lambda before the thread starts, so the thread never
    // touches the local `fd`. The thread also holds `this`, so the object must stay where it was
    // built.
    thread_ = std::thread([this, fd = fd->release()] { server_.serve(fd); });
  }
  ~PingServer() {
    // Closing comes first because it makes serve return; joining first would wait forever.
    server_.close();
    thread_.join();
  }
  const std::string& origin() const { return origin_; }

 private:
  net::HttpServer server_;
  std::string origin_;
  std::thread thread_;
};

// For tests that must get by without a CA: the directory URL points at loopback port 1, where none
// is expected to answer.
const Trust kNoCA{.issuer = {.directoryURL = "https://127.0.0.1:1/dir", .rootsPem = std::nullopt}, .readyRootsPem = std::nullopt};

TEST(Runtime, NamesAndStorage) {
  // Capitals and the trailing dot are both dropped from the name. The transport may be null here
  // because nothing is served.
  auto runtime = Runtime::NewWithTransport("Music.Example.COM.", "/var/certs", nullptr, {}, kNoCA);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->name(), "music.example.com");
  EXPECT_TRUE(Runtime::NewWithTransport("8.8.8.8", "/var/certs", nullptr, {}, kNoCA));
  // Covers private, shared, IPv4-mapped, link-local and documentation addresses, names that only
  // mean something on a LAN, and malformed host names. The long one has a 250-character label,
  // where DNS allows 63, and 254 characters in all.
  for (const std::string& refused : std::vector<std::string>{"192.168.1.10", "100.64.0.1", "::ffff:8.8.8.8", "fe80::1", "2001:db8::1", "music.local",
                                    "nas.home.arpa", "localhost", "my_host.example.com", "-a.example.com", "music.example.123",
                                    std::string(250, 'a') + ".com", "nodot"}) {
    auto r = Runtime::NewWithTransport(refused, "/var/certs", nullptr, {}, kNoCA);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(), "expected a public IP address or DNS hostname");
  }
  // The name is a valid one, so the relative directory is the only reason left to refuse.
  auto relative = Runtime::NewWithTransport("music.example.com", "certs", nullptr, {}, kNoCA);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "expected an absolute certificate storage directory");
}

TEST(Runtime, TheListenerMustBeTheReservedOne) {
  EXPECT_TRUE(reservedOriginAddress("192.168.1.10", 14533));
  EXPECT_TRUE(reservedOriginAddress("8.8.8.8", 443));
  EXPECT_FALSE(reservedOriginAddress("192.168.1.10", 443));  // behind the router: only 14533
  // Loopback and the wildcard addresses are refused even on the right port, so the address counts
  // as well as the number.
  EXPECT_FALSE(reservedOriginAddress("127.0.0.1", 14533));
  EXPECT_FALSE(reservedOriginAddress("0.0.0.0", 14533));
  EXPECT_FALSE(reservedOriginAddress("::", 14533));
  EXPECT_FALSE(reservedOriginAddress("192.168.1.10", 8443));

  auto runtime = Runtime::NewWithTransport("music.example.com", "/var/certs", nullptr, {}, kNoCA).value();
  // An empty descriptor gets its own message, distinct from that for a real listener at the wrong
  // address.
  EXPECT_EQ(runtime->Serve(Context::background(), UniqueFd()).message(), "expected a reserved TCP listener");
  auto loopback = net::listenLoopback().value();
  // The number is noted before the move, since `loopback` no longer holds it afterwards.
  const int fd = loopback.get();
  EXPECT_EQ(runtime->Serve(Context::background(), std::move(loopback)).message(), "expected the reserved origin HTTPS listener");
  // F_GETFD fails on a closed descriptor, which shows that Serve owns the listener it is given
  // even when it refuses it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the refused listener was left open";
  EXPECT_EQ(runtime->Ready(Context::background()).message(), "origin listener is not running");
}

// The rest needs an address that is not loopback: a namespace of the test's own.
const std::string kLab =
    "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
    "ip addr add 10.77.0.2/24 dev v0 && "
    "ip link set v0 up && ip link set v1 up";

TEST(Runtime, NoCertificateIsAskedForAnOpenOrMissingMusicServer) {
  const auto result = testing::inNewNetworkNamespace(kLab, [] {
    std::string out;
    testing::TempDir dir;
    const std::string storage = dir.path() + "/certificates";
    // Both rounds share one storage path. The second check means something only because the first
    // round leaves no directory behind.
    for (const bool open : {true, false}) {
      std::optional<PingServer> ping;
      if (open) ping.emplace(true);
      // Without a ping server the transport leads to port 1, so the connection fails and the
      // source counts as unreachable.
      Redirected transport(open ? ping->origin() : "http://127.0.0.1:1");
      auto runtime = Runtime::NewWithTransport("music.example.com", storage, &transport, {}, kNoCA).value();
      // The listener is an acceptable one, so the refusal comes from the source check. Serve runs
      // on this thread and has to return by itself.
      out += runtime->Serve(Context::background(), net::listenTCP("10.77.0.1:14533").value()).message() + "|";
      out += fs::exists(storage) ? "storage made|" : "no storage|";
    }
    return out;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            "local Navidrome must require Subsonic authentication|no storage|"
            "cannot reach local Navidrome at 127.0.0.1:4533|no storage|");
}

TEST(Runtime, ServesOnceAndCloseEndsIt) {
  const auto result = testing::inNewNetworkNamespace(kLab, [] {
    std::string out;
    testing::TempDir dir;
    PingServer ping;
    Redirected transport(ping.origin());
    // Closed before serving: never starts.
    auto closed = Runtime::NewWithTransport("music.example.com", dir.path() + "/c", &transport, {}, kNoCA).value();
    closed->Close(Context::background());
    out += closed->Serve(Context::background(), net::listenTCP("10.77.0.1:14533").value()).message() + "|";
    // Serving while the CA takes its time, then a second Serve, then Close.
    auto silent = net::listenLoopback().value();  // accepts in its backlog, never answers
    const Trust silentCA{.issuer = {.directoryURL = "https://" + net::localAddress(silent.get()) + "/dir"}, .readyRootsPem = std::nullopt};
    auto runtime = Runtime::NewWithTransport("music.example.com", dir.path() + "/c", &transport, {}, silentCA).value();
    // Written by the serving thread and read only after the join, which orders the two accesses
    // without a lock.
    Error served;
    std::thread serving([&] { served = runtime->Serve(Context::background(), net::listenTCP("10.77.0.1:14533").value()); });
    // Waits at most 500 times 10 ms, about 5 s, for the first Serve to take hold. Without this the
    // second Serve could start first and be the one that runs.
    for (int i = 0; i < 500 && runtime->Ready(Context::background()).message() == "origin listener is not running"; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    out += runtime->Serve(Context::background(), net::listenTCP("10.77.0.2:14533").value()).message() + "|";
    // An Error is true when it holds a failure, so the true branch is the bad one.
    out += runtime->Close(Context::background()) ? "close failed|" : "closed|";
    serving.join();
    out += (served ? "ended" : "no error") + std::string("|");
    out += runtime->Ready(Context::background()).message();
    return out;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "origin already started or closed|origin already started or closed|closed|ended|origin listener is not running");
}

TEST(Runtime, ObtainsItsCertificateFromTheCAThroughItsOwnListenerAndKeepsIt) {
  const auto result = testing::inNewNetworkNamespace(kLab, [] {
    std::string out;
    testing::TempDir dir;
    const std::string storage = dir.path() + "/certificates";
    PingServer ping;
    Redirected transport(ping.origin());
    std::string issuingRoot;
    {
      testing::Pebble pebble(kOriginPort, 0, "10.77.0.1");
      // The explicit std::string keeps the lambda's deduced return type the same as for `out`.
      if (!pebble.ready()) return std::string("pebble did not start");
      // Copied to a variable outside the block, because the restart needs this root after the CA
      // has been destroyed.
      issuingRoot = pebble.issuingRoot();
      auto runtime = Runtime::NewWithTransport("music.example.com", storage, &transport, {},
                                               {.issuer = pebble.issuer(), .readyRootsPem = issuingRoot})
                         .value();
      out += runtime->Ready(Context::background()).message() + "|";
      // The word that the certificate is in place comes when a handshake can verify it.
      Event installed;
      // Registered before serving begins so that the word cannot be missed. The callback refers to
      // a local, which stays alive until Serve has been joined.
      runtime->OnCertificateInstalled([&installed] { installed.fire(); });
      std::thread serving([&] { runtime->Serve(Context::background(), net::listenTCP("10.77.0.1:14533").value()); });
      auto limit = withTimeout(Context::background(), 120s);
      if (!installed.wait(limit.context)) out += "no word of the certificate|";
      const Error ready = runtime->Ready(Context::background());
      out += ready ? "not ready: " + ready.message() + "|" : "ready|";
      // A phone's request through the new certificate.
      std::string answer;
      // The temporary stream closes at the end of the statement, so the file is complete before
      // curl reads it.
      std::ofstream(dir.path() + "/root.pem") << issuingRoot;
      // The name is resolved to the lab address without DNS, and curl trusts the issuing root. The
      // body is thrown away and -w prints the status, so `answer` holds just "200" on success. The
      // Host header is given without the port curl would add.
      runCommand(Context::background(),
                 {.program = "curl",
                  .args = {"-sS", "--cacert", dir.path() + "/root.pem", "--resolve", "music.example.com:14533:10.77.0.1", "-H",
                           "Host: music.example.com", "-o", "/dev/null", "-w", "%{http_code}",
                           "https://music.example.com:14533/rest/ping.view?f=json"},
                  .searchPath = true,
                  .in = Stream::null},
                 {.capturedStdout = &answer});
      out += answer + "|";
      runtime->Close(Context::background());
      serving.join();
    }
    // The CA is gone; a restart serves the stored certificate without it.
    auto restarted = Runtime::NewWithTransport("music.example.com", storage, &transport, {},
                                               {.issuer = kNoCA.issuer, .readyRootsPem = issuingRoot})
                         .value();
    Event installed;
    restarted->OnCertificateInstalled([&installed] { installed.fire(); });
    std::thread serving([&] { restarted->Serve(Context::background(), net::listenTCP("10.77.0.1:14533").value()); });
    // Far shorter than the 120 s above, since a stored certificate needs no order at a CA.
    auto limit = withTimeout(Context::background(), 10s);
    if (!installed.wait(limit.context)) out += "no word of the stored certificate|";
    const Error ready = restarted->Ready(Context::background());
    out += ready ? "restart not ready: " + ready.message() : "restart ready";
    restarted->Close(Context::background());
    serving.join();
    return out;
  });
  ASSERT_TRUE(result);
  // If the CA did not start, its message stands alone in the result and fails this check.
  EXPECT_TRUE(result->starts_with("origin listener is not running|")) << *result;
  EXPECT_TRUE(result->ends_with("|ready|200|restart ready")) << *result;
}

}  // namespace
}  // namespace tavlin::origin
