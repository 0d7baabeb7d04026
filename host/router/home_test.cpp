/*
 * Tests the parts of router mapping that need no router to answer. Interface lookup and the public
 * address test run tables of literals through functions that depend only on their arguments, with
 * invented interfaces in place of the kernel's. Renewal timing uses a hand-driven clock and a
 * lease with a fixed expiry, so nothing waits. The Map tests call the real entry points and expect
 * them to refuse the request with an exact message.
 */
#include "router/home.h"

#include <gtest/gtest.h>

#include "router/errors.h"
#include "router/natpmp.h"
#include "router/policy.h"

namespace tavlin::router {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only literals known to be valid addresses.
address::IP ip(const char* text) { return *address::IP::parse(text); }

// Each address is paired with its prefix length in bits. An interface is up and not loopback
// unless the case says otherwise.
lan::RoutingTable::Interface interface(int index, std::string name, std::vector<std::pair<const char*, int>> addresses,
                                       bool up = true, bool loopback = false) {
  lan::RoutingTable::Interface i{.name = std::move(name), .index = index, .up = up, .loopback = loopback};
  for (const auto& [text, bits] : addresses) i.addresses.emplace_back(ip(text), bits);
  return i;
}

TEST(InterfaceFor, FindsTheInterfaceHoldingTheAddressInTheGatewaysNetwork) {
  const std::vector<lan::RoutingTable::Interface> interfaces = {
      interface(1, "lo", {{"127.0.0.1", 8}}, true, true),
      interface(2, "eth1", {{"192.168.1.20", 24}}, false),  // down
      interface(3, "wg0", {{"10.8.0.2", 24}}),
      interface(4, "eth0", {{"10.0.0.9", 8}, {"192.168.1.20", 24}}),
      interface(5, "wlan0", {{"192.168.1.20", 24}}),
  };
  // A set nic means success is expected; error is read only when nic is empty.
  struct Case {
    const char* lan;
    const char* gateway;
    std::optional<Nic> nic;
    const char* error = nullptr;
  };
  const char* kBadPair = "local and gateway IPv4 addresses must be distinct addresses on the same LAN";
  const char* kNotOnLan = "the selected gateway is not on the selected local IPv4 interface";
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.1", Nic{4, "eth0"}},
      {"::ffff:192.168.1.20", "192.168.1.1", Nic{4, "eth0"}},
      {"10.8.0.2", "10.8.0.1", Nic{3, "wg0"}},
      {"192.168.1.20", "192.168.2.1", std::nullopt, kNotOnLan},
      {"192.168.1.21", "192.168.1.1", std::nullopt, kNotOnLan},
      {"192.168.1.20", "192.168.1.20", std::nullopt, kBadPair},
      {"127.0.0.1", "127.0.0.2", std::nullopt, kBadPair},
      {"169.254.1.2", "169.254.1.1", std::nullopt, kBadPair},
      {"192.168.1.20", "255.255.255.255", std::nullopt, kBadPair},
      {"192.168.1.20", "224.0.0.1", std::nullopt, kBadPair},
      {"0.0.0.0", "192.168.1.1", std::nullopt, kBadPair},
      {"fd00::2", "fd00::1", std::nullopt, kBadPair},
  };
  for (const Case& c : cases) {
    auto nic = interfaceFor(interfaces, ip(c.lan), ip(c.gateway));
    if (c.nic) {
      ASSERT_TRUE(nic) << c.lan << " " << nic.error().message();
      EXPECT_EQ(*nic, *c.nic) << c.lan;
    } else {
      ASSERT_FALSE(nic) << c.lan;
      EXPECT_EQ(nic.error().message(), c.error) << c.lan << " via " << c.gateway;
    }
  }
}

TEST(PublicIPv4, OnlyPublicUnicastIPv4) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},  {"::ffff:93.184.216.34", true}, {"1.1.1.1", true},       {"223.255.255.254", true},
      {"0.0.0.0", false},       {"0.1.2.3", false},             {"127.0.0.1", false},    {"224.0.0.1", false},
      {"169.254.1.1", false},   {"255.255.255.255", false},     {"10.1.2.3", false},     {"172.16.0.1", false},
      {"172.31.255.1", false},  {"192.168.1.1", false},         {"100.64.1.2", false},   {"100.127.255.255", false},
      {"192.0.0.8", false},     {"192.0.2.1", false},           {"192.88.99.1", false},  {"198.18.0.1", false},
      {"198.19.255.1", false},  {"198.51.100.1", false},        {"203.0.113.7", false},  {"240.0.0.1", false},
      {"2606:4700::1111", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(publicIPv4(ip(text)), expected) << text;
}

// A lease whose expiry never moves: Renew and Close succeed without doing anything. It keeps a
// reference to the clock, which must outlive it.
class FixedLease final : public Lease {
 public:
  FixedLease(Clock& clock, std::optional<Clock::time_point> until) : clock_(clock), until_(until) {}
  Error Close(const Context&) override { return {}; }
  address::IP PublicIP() const override { return ip("93.184.216.34"); }
  Error Renew(const Context&) override { return {}; }
  std::optional<Clock::time_point> until() const override { return until_; }
  Clock& clock() const override { return clock_; }

 private:
  Clock& clock_;
  std::optional<Clock::time_point> until_;
};

TEST(RenewAfter, HalfTheTimeLeftAtMostAMinute) {
  ManualClock clock;
  // An empty left makes a lease without an expiry; a negative one makes a lease that has already
  // lapsed.
  const auto after = [&](std::optional<Clock::duration> left) {
    const FixedLease lease(clock, left ? std::optional(clock.now() + *left) : std::nullopt);
    return RenewAfter(&lease);
  };
  EXPECT_EQ(RenewAfter(nullptr), 60s);
  EXPECT_EQ(after(std::nullopt), 60s);  // a borrowed mapping without a lifetime
  // Half of 30 s is 15 s. Half of 10 min is 300 s and is cut to 60 s, 120 s lands exactly on the
  // cap, and a lapsed lease gives zero, not a negative wait.
  EXPECT_EQ(after(30s), 15s);
  EXPECT_EQ(after(10min), 60s);
  EXPECT_EQ(after(120s), 60s);
  EXPECT_EQ(after(0s), 0s);
  EXPECT_EQ(after(-5s), 0s);
}

TEST(Map, RefusesPortZeroBeforeAnyTraffic) {
  // Each port is zero in turn, so neither check can hide behind the other.
  for (const auto& [internal, external] : {std::pair<uint16_t, uint16_t>{14533, 0}, {0, 443}}) {
    auto lease = Map(Context::background(), ip("192.168.1.20"), ip("192.168.1.1"), internal, external);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), "a nonzero TCP port is required");
  }
}

TEST(Map, AGatewayOffTheLANIsRefused) {
  // No interface of this machine holds 192.0.2.10.
  auto lease = Map(Context::background(), ip("192.0.2.10"), ip("192.0.2.1"), 14533, 443);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "the selected gateway is not on the selected local IPv4 interface");
  auto address = DiscoverPublicIP(Context::background(), ip("192.0.2.10"), ip("192.0.2.1"));
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(), "the selected gateway is not on the selected local IPv4 interface");
}

}  // namespace
}  // namespace tavlin::router
