/*
 * Tests the gateway lookup at three depths. The table tests call `classify` and `selectInterface`
 * directly, without a socket. The GatewayQuery tests run the real NAT-PMP client over loopback
 * against FakeRouter, a UDP responder on its own thread, mostly through `ask`, which joins query
 * and classification. The last tests call `inspect` itself, once in an empty network namespace and
 * once with a context cancelled beforehand.
 */
#include "gateway_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "netns.h"

namespace tavlin::connect {
namespace {

using namespace std::chrono_literals;
using Kind = GatewayAddressResult::Kind;
namespace E = NATMappingError;

// Gives the address in network byte order, as `classify` takes it. The text must be a valid dotted
// literal, since a failed conversion is not reported.
uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct ClassifyCase {
  const char* address;
  int32_t error;
  GatewayAddressResult expected;
};

TEST(GatewayAddress, Classifies) {
  const ClassifyCase cases[] = {
      {"8.8.8.8", E::none, {Kind::publicCandidate, "8.8.8.8"}},
      {"100.100.1.1", E::none, {Kind::carrierNAT, "100.100.1.1"}},
      {"100.130.1.1", E::none, {Kind::publicCandidate, "100.130.1.1"}},  // outside 100.64/10: judged as public
      {"192.168.0.2", E::doubleNAT, {Kind::privateAddress, "192.168.0.2"}},
      {"10.1.1.1", E::none, {Kind::privateAddress, "10.1.1.1"}},
      {"203.0.113.9", E::none, {Kind::unavailable, ""}},  // documentation range: not public
      {"8.8.8.8", E::doubleNAT, {Kind::unavailable, ""}},
      {"0.0.0.0", E::none, {Kind::unavailable, ""}},
      {"8.8.8.8", E::portMappingUnsupported, {Kind::unsupported, ""}},
      {"8.8.8.8", E::portMappingDisabled, {Kind::unsupported, ""}},
      {"8.8.8.8", E::unsupported, {Kind::unsupported, ""}},
      {"8.8.8.8", E::timeout, {Kind::unavailable, ""}},
      {"8.8.8.8", E::unknown, {Kind::unavailable, ""}},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(GatewayAddress::classify(ip(c.address), c.error), c.expected) << c.address << " " << c.error;
  }
}

// `routed` maps a service to its device, and `order` lists services, not devices; `primary`,
// `physical` and `chosen` hold device names.
struct SelectCase {
  const char* name;
  std::optional<std::string> primary;
  std::set<std::string> physical;
  std::map<std::string, std::string> routed;
  std::vector<std::string> order;
  std::optional<std::string> chosen;
};

// The rows go down the rules in turn: primary, service order, single candidate, nothing. In
// vpn_primary_is_not_physical, service v comes first in the order but leads to tun0, so the walk
// moves on to a and eth0.
TEST(GatewayAddress, SelectsTheInterface) {
  const SelectCase cases[] = {
      {"primary_wifi_wins", "wlan0", {"eth0", "wlan0"}, {{"a", "eth0"}, {"b", "wlan0"}}, {"a", "b"}, "wlan0"},
      {"vpn_primary_is_not_physical", "tun0", {"eth0"}, {{"a", "eth0"}, {"v", "tun0"}}, {"v", "a"}, "eth0"},
      {"service_order_decides", "tun0", {"eth0", "eth1"}, {{"a", "eth1"}, {"b", "eth0"}}, {"b", "a"}, "eth0"},
      {"single_candidate_without_order", std::nullopt, {"eth0", "wlan0"}, {{"x", "eth0"}}, {}, "eth0"},
      {"two_candidates_no_order", std::nullopt, {"eth0", "eth1"}, {{"a", "eth0"}, {"b", "eth1"}}, {}, std::nullopt},
      {"not_routed", "eth0", {"eth0"}, {}, {"eth0"}, std::nullopt},
      {"nothing_physical", "veth0", {}, {{"a", "veth0"}}, {"a"}, std::nullopt},
  };
  for (const SelectCase& c : cases) {
    EXPECT_EQ(GatewayAddress::selectInterface(c.primary, c.physical, c.routed, c.order), c.chosen) << c.name;
  }
}

// A NAT-PMP router on a second loopback address, answering each request as the test says.
class FakeRouter {
 public:
  // `answer` gets the request number (from 1) and returns the datagram to send back (empty: stay silent).
  explicit FakeRouter(std::function<std::string(int)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
    // port(). This lets several routers exist at once, as in CarrierAndPrivateAnswers.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip("127.0.0.2");
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Receiving gives up after 50 ms, so the loop gets back to stop_ even when no datagram comes.
    // Without this the join in the destructor could wait forever.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, once the socket is bound and its timeout set, because the thread uses both at
    // once.
    thread_ = std::thread([this] {
      while (!stop_) {
        unsigned char buf[64];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        // An external-address request is exactly two zero bytes: version 0 and opcode 0.
        if (n == 2 && buf[0] == 0 && buf[1] == 0) ++wellFormed_;
        // Counted before the answer is made, so the callback sees 1 for the first request; a
        // silent router still counts what it receives.
        const std::string reply = answer_(++requests_);
        if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  // The thread must be joined before the socket is closed, or it could go on receiving on a
  // descriptor number that has since been reused.
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  int wellFormed() const { return wellFormed_; }

  // Builds the 12-byte reply: version 0, opcode 128 (the request's 0 plus 128), the result code in
  // big-endian order, four bytes of router uptime (1 second) and the address. Result 5 becomes the
  // bytes 0 and 5; the address is already in network order and is copied as it is.
  static std::string externalAddress(const char* address, uint16_t result = 0) {
    std::string r = {0, char(128), char(result >> 8), char(result & 0xff), 0, 0, 0, 1};
    const uint32_t a = ip(address);
    r.append(reinterpret_cast<const char*>(&a), 4);
    return r;
  }

 private:
  std::function<std::string(int)> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic, like the two counters below, because the test's thread and the router's thread both
  // touch them while the router runs.
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
  std::atomic<int> wellFormed_ = 0;
  std::thread thread_;
};

GatewayAddressResult ask(const FakeRouter& router, std::chrono::milliseconds limit = 2s,
                         const Context& context = Context::background()) {
  const auto reply = GatewayAddress::queryExternalAddress(context, "lo", "127.0.0.2", limit, router.port());
  return GatewayAddress::classify(reply.addressNetworkOrder, reply.error);
}

TEST(GatewayQuery, PublicAnswer) {
  FakeRouter router([](int) { return FakeRouter::externalAddress("8.8.8.8"); });
  EXPECT_EQ(ask(router), (GatewayAddressResult{Kind::publicCandidate, "8.8.8.8"}));
  // Exactly one request: a prompt answer must end the query before a retry is sent.
  EXPECT_EQ(router.wellFormed(), 1);
}

// Both addresses classify as unavailable, so the kind alone can't show that the zero was skipped.
// The second request is the evidence: it is sent only if the first answer did not end the query.
TEST(GatewayQuery, ZeroAddressIsIgnoredUntilARealAnswer) {
  FakeRouter router([](int n) { return FakeRouter::externalAddress(n == 1 ? "0.0.0.0" : "203.0.113.9"); });
  EXPECT_EQ(ask(router), (GatewayAddressResult{Kind::unavailable, ""}));
  EXPECT_GE(router.requests(), 2);
}

TEST(GatewayQuery, CarrierAndPrivateAnswers) {
  FakeRouter cgnat([](int) { return FakeRouter::externalAddress("100.100.1.1"); });
  EXPECT_EQ(ask(cgnat), (GatewayAddressResult{Kind::carrierNAT, "100.100.1.1"}));
  FakeRouter upstream([](int) { return FakeRouter::externalAddress("192.168.0.2"); });
  EXPECT_EQ(ask(upstream), (GatewayAddressResult{Kind::privateAddress, "192.168.0.2"}));
}

// The address is zero in each reply, yet 1, 2 and 5 must still give `unsupported`: a reply with a
// non-zero result counts as an answer, unlike the zero address with result 0 above. 99 stands for
// codes that have no case of their own.
TEST(GatewayQuery, ResultCodesAreClassified) {
  struct Case {
    uint16_t result;
    Kind kind;
  };
  // 1 unsupported version, 2 refused, 5 unsupported opcode: no NAT-PMP here; 3 network failure
  // and 4 out of resources: not now.
  for (const Case& c : {Case{1, Kind::unsupported}, Case{2, Kind::unsupported}, Case{3, Kind::unavailable},
                        Case{4, Kind::unavailable}, Case{5, Kind::unsupported}, Case{99, Kind::unavailable}}) {
    FakeRouter router([&](int) { return FakeRouter::externalAddress("0.0.0.0", c.result); });
    EXPECT_EQ(ask(router).kind, c.kind) << c.result;
  }
}

// "junk" is 4 bytes where a full reply has 12. The query has to keep waiting after it and take the
// answer to a later request.
TEST(GatewayQuery, GarbageIsNotAnAnswer) {
  FakeRouter router([](int n) { return n == 1 ? std::string("junk") : FakeRouter::externalAddress("8.8.4.4"); });
  EXPECT_EQ(ask(router), (GatewayAddressResult{Kind::publicCandidate, "8.8.4.4"}));
}

TEST(GatewayQuery, SilentRouterIsUnavailableAtTheLimitAfterRetries) {
  FakeRouter router([](int) { return std::string(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(router, 1s).kind, Kind::unavailable);
  // A lower bound, so that giving up before the limit fails the test too.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_GE(router.requests(), 3);  // 0, 250 and 750 ms
}

TEST(GatewayQuery, ClosedPortIsUnsupported) {
  // The router takes a free port and gives it back at the end of the block, so the query then
  // meets a port on which nothing listens and the kernel refuses the datagram.
  std::optional<uint16_t> port;
  {
    FakeRouter gone([](int) { return std::string(); });
    port = gone.port();
  }
  const auto reply = GatewayAddress::queryExternalAddress(Context::background(), "lo", "127.0.0.2", 2s, *port);
  // A timeout would give `unavailable`, so `unsupported` shows that the refusal itself was
  // noticed.
  EXPECT_EQ(GatewayAddress::classify(reply.addressNetworkOrder, reply.error).kind, Kind::unsupported);
}

// Cancelling and timing out both give `unavailable`; only the time tells them apart. The limit is
// 5 s and the bound 2 s, so a query that ignored the cancellation would fail.
TEST(GatewayQuery, CancellationEndsAtOnce) {
  FakeRouter router([](int) { return std::string(); });
  auto [context, cancel] = withCancel(Context::background());
  // Cancelled once the router has the request.
  std::thread canceller([&router, cancel = cancel] {
    while (router.requests() == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(router, 5s, context).kind, Kind::unavailable);
  // Needed before the thread object goes out of scope: destroying a std::thread that is still
  // joinable ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(GatewayAddress, InspectInANetworkWithoutLanFindsNoInterface) {
  // A fresh network namespace of the test's own: only a loopback device, no route.
  const auto kind = tavlin::testing::inNewNetworkNamespace(
      "", [] { return std::to_string(static_cast<int>(GatewayAddress::inspect(Context::background()).kind)); });
  // Without a namespace there is no value to compare, and the test fails here instead of reading
  // an empty optional.
  ASSERT_TRUE(kind) << "could not make a network namespace";
  EXPECT_EQ(*kind, std::to_string(static_cast<int>(Kind::noUsableInterface)));
}

// Covers the check at the top of `inspect`: the result must be `unavailable` even where the
// machine has no LAN and noUsableInterface would otherwise follow.
TEST(GatewayAddress, CancelledBeforeStartIsUnavailable) {
  auto [context, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_EQ(GatewayAddress::inspect(context).kind, Kind::unavailable);
}

}  // namespace
}  // namespace tavlin::connect
