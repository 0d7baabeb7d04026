#include "connection/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/listen.h"

namespace tavlin::connection {
namespace {

using namespace std::chrono_literals;

const address::IP kLoopback = *address::IP::parse("127.0.0.1");

UniqueFd connectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const net::SocketAddress to = net::socketAddress(kLoopback, port);
  if (!fd || ::connect(fd.get(), to.get(), to.length) != 0) return {};
  return fd;
}

// Whether the peer closed `fd` within `within`.
bool closedByPeer(int fd, std::chrono::milliseconds within) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(Probe, AConnectionToThePublicAddressThatComesBackHereIsSeen) {
  UniqueFd listener = net::listenLoopback().value();
  const int flags = ::fcntl(listener.get(), F_GETFL);
  const uint16_t port = net::localPort(listener.get());
  for (const char* serverName : {"music.example.com", "127.0.0.1"}) {
    EXPECT_TRUE(probeRouteAt(Context::background(), listener.get(), kLoopback, kLoopback, port, serverName)) << serverName;
  }
  // The listener is handed back as it came, for the origin to serve on.
  EXPECT_EQ(::fcntl(listener.get(), F_GETFL), flags);
  UniqueFd client = connectTo(port);
  ASSERT_TRUE(client);
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  EXPECT_TRUE(accepted);
}

TEST(Probe, AnotherListenerAtTheAddressIsNotThisOne) {
  UniqueFd listener = net::listenLoopback().value();
  UniqueFd stranger = net::listenLoopback().value();
  std::atomic<bool> stop = false;
  // Another device that takes the connection, reads the ClientHello and answers nothing useful.
  std::thread device([&] {
    while (!stop) {
      pollfd p{.fd = stranger.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd c(::accept(stranger.get(), nullptr, nullptr));
      char buffer[4096];
      (void)::recv(c.get(), buffer, sizeof buffer, 0);
    }
  });
  EXPECT_FALSE(probeRouteAt(Context::background(), listener.get(), kLoopback, kLoopback, net::localPort(stranger.get()),
                            "music.example.com"));
  stop = true;
  device.join();
}

TEST(Probe, WhatIsNotProbed) {
  UniqueFd listener = net::listenLoopback().value();
  const uint16_t port = net::localPort(listener.get());
  UniqueFd notListening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  struct Case {
    const char* name;
    Context context;
    int listener;
    address::IP lan;
  };
  const Case cases[] = {
      {"lan_is_not_the_listeners_address", Context::background(), listener.get(), *address::IP::parse("127.0.0.2")},
      {"lan_is_ipv6", Context::background(), listener.get(), *address::IP::parse("::1")},
      {"not_a_listener", Context::background(), notListening.get(), kLoopback},
      {"no_socket", Context::background(), -1, kLoopback},
      {"ended", ended, listener.get(), kLoopback},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(probeRouteAt(c.context, c.listener, c.lan, kLoopback, port, "music.example.com")) << c.name;
  }
  // Only a public IPv4 target is dialled: nothing reaches the listener for these.
  for (const char* target : {"127.0.0.1", "192.168.0.1", "10.1.2.3", "169.254.1.1", "::1", "2001:db8::1", "0.0.0.0"}) {
    EXPECT_FALSE(probeExistingRoute(Context::background(), listener.get(), kLoopback, "x", *address::IP::parse(target))) << target;
  }
  pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection was made";
}

// The listener answers at most 16 handshakes at once, each for at most a second; the 17th
// connection is closed at once. Here 16 silent clients hold every place, so the probe's own
// connection is the one closed; once they are gone the probe succeeds again.
TEST(Probe, SixteenHandshakesAtOnceEachForASecond) {
  UniqueFd listener = net::listenLoopback().value();
  const uint16_t port = net::localPort(listener.get());
  std::vector<UniqueFd> silent;
  for (int i = 0; i < kProbeHandshakesAtOnce; ++i) silent.push_back(connectTo(port));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probeRouteAt(Context::background(), listener.get(), kLoopback, kLoopback, port, "music.example.com"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kProbeLimit + 1s);
  for (UniqueFd& fd : silent) EXPECT_TRUE(closedByPeer(fd.get(), 100ms)) << "a silent client outlived the probe";
  EXPECT_TRUE(probeRouteAt(Context::background(), listener.get(), kLoopback, kLoopback, port, "music.example.com"));
}

TEST(Probe, ASilentClientIsDroppedAfterASecond) {
  UniqueFd listener = net::listenLoopback().value();
  const uint16_t port = net::localPort(listener.get());
  // A target that never answers keeps the probe waiting its whole 3 s, long enough to see the
  // listener's side give up on a silent client after 1 s.
  UniqueFd blackhole = net::listenLoopback().value();
  UniqueFd silent = connectTo(port);
  std::atomic<bool> closedInTime = false;
  std::thread watcher([&] {
    const auto started = std::chrono::steady_clock::now();
    const bool closed = closedByPeer(silent.get(), 2500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    closedInTime = closed && took >= 900ms && took < 1800ms;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probeRouteAt(Context::background(), listener.get(), kLoopback, kLoopback, net::localPort(blackhole.get()), "x"));
  const auto took = std::chrono::steady_clock::now() - started;
  watcher.join();
  EXPECT_TRUE(closedInTime);
  EXPECT_GE(took, kProbeLimit - 100ms);
  EXPECT_LT(took, kProbeLimit + 1s);
}

}  // namespace
}  // namespace tavlin::connection
