/*
 * Tests the route choice at three depths: the rules alone on hand-written tables, the netlink
 * reader against real kernel devices, and the full lookup with a made-up sysfs. The kernel tests
 * hand a helper a shell setup and a callback; the callback flattens what it saw into one string,
 * and the test body compares that string. The tables need no privileges or devices, so a failure
 * there points at the rules and not at the reader or the machine.
 */
#include "lan/route.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "netns.h"

namespace tavlin::lan {
namespace {

// For well-formed literals only: the parse result is dereferenced unchecked.
address::IP ip(const char* text) { return *address::IP::parse(text); }

// The defaults describe a live LAN device, so a row spells out only what differs. The index stays
// 0 for each one, which does no harm because chooseRoute matches devices by name.
RoutingTable::Interface interface(std::string name, std::vector<std::pair<const char*, int>> addresses,
                                  bool physical = true, bool up = true) {
  RoutingTable::Interface i{.name = std::move(name), .up = up, .physical = physical};
  for (const auto& [text, bits] : addresses) i.addresses.emplace_back(ip(text), bits);
  return i;
}

// A null gateway stands for a default route that names a device but no router.
RoutingTable::DefaultRoute via(std::string name, const char* gateway, uint32_t metric) {
  return {std::move(name), gateway != nullptr ? std::optional(ip(gateway)) : std::nullopt, metric};
}

// A row sets either route or error. Without a route, error must not be left null, because the test
// compares the message with it.
struct RouteCase {
  const char* name;
  RoutingTable table;  // defaults listed lowest metric first, as the reader gives them
  std::optional<Route> route;
  const char* error = nullptr;
};

class ChooseRoute : public ::testing::TestWithParam<RouteCase> {};

// Success compares address, gateway and interface together. Failure compares the message text,
// which is what tells kMultipleLANs from kNoLAN. The ASSERT lines stop the test before a missing
// value is used.
TEST_P(ChooseRoute, Decides) {
  const RouteCase& c = GetParam();
  const auto route = chooseRoute(c.table);
  if (c.route) {
    ASSERT_TRUE(route) << route.error().message();
    EXPECT_EQ(*route, *c.route);
  } else {
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error().message(), c.error);
  }
}

const RoutingTable::Interface kEth0 = interface("eth0", {{"192.168.1.20", 24}});

INSTANTIATE_TEST_SUITE_P(
    Tables, ChooseRoute,
    ::testing::Values(
        // The system's route leaves through a LAN device: it is taken, no other LAN is asked.
        RouteCase{"default_on_the_lan",
                  {.defaults = {via("eth0", "192.168.1.1", 100), via("wlan0", "10.0.0.1", 600)},
                   .interfaces = {kEth0, interface("wlan0", {{"10.0.0.5", 24}})}},
                  Route{ip("192.168.1.20"), ip("192.168.1.1"), "eth0"}},
        RouteCase{"past_a_vpn",
                  {.defaults = {via("wg0", "10.8.0.1", 50), via("eth0", "192.168.1.1", 100)},
                   .interfaces = {interface("wg0", {{"10.8.0.2", 24}}, false), kEth0}},
                  Route{ip("192.168.1.20"), ip("192.168.1.1"), "eth0"}},
        RouteCase{"tunnel_and_two_lans",
                  {.defaults = {via("tun0", "10.8.0.1", 50), via("eth0", "192.168.1.1", 100), via("wlan0", "10.0.0.1", 600)},
                   .interfaces = {interface("tun0", {{"10.8.0.2", 24}}, false), kEth0,
                                  interface("wlan0", {{"172.16.0.5", 24}})}},  // wlan0's would fail later
                  std::nullopt, kMultipleLANs},
        RouteCase{"no_address_in_the_gateways_network",
                  {.defaults = {via("eth0", "192.168.7.1", 100), via("wlan0", "10.0.0.1", 600)},
                   .interfaces = {kEth0, interface("wlan0", {{"10.0.0.5", 24}})}},
                  std::nullopt, kNoLAN},
        RouteCase{"no_gateway", {.defaults = {via("eth0", nullptr, 100)}, .interfaces = {kEth0}}, std::nullopt, kNoLAN},
        RouteCase{"link_local_only",
                  {.defaults = {via("eth0", "169.254.0.1", 100)}, .interfaces = {interface("eth0", {{"169.254.3.4", 16}})}},
                  std::nullopt, kNoLAN},
        RouteCase{"first_address_in_the_network_wins",
                  {.defaults = {via("eth0", "192.168.1.1", 100)},
                   .interfaces = {interface("eth0", {{"10.1.1.1", 8}, {"192.168.1.30", 24}, {"192.168.1.20", 24}})}},
                  Route{ip("192.168.1.30"), ip("192.168.1.1"), "eth0"}},
        RouteCase{"physical_but_named_like_a_vpn",
                  {.defaults = {via("vpn0", "192.168.1.1", 100)}, .interfaces = {interface("vpn0", {{"192.168.1.20", 24}})}},
                  std::nullopt, kNoLAN},
        RouteCase{"interface_down",
                  {.defaults = {via("eth0", "192.168.1.1", 100)},
                   .interfaces = {interface("eth0", {{"192.168.1.20", 24}}, true, false)}},
                  std::nullopt, kNoLAN},
        RouteCase{"loopback_gateway",
                  {.defaults = {via("eth0", "127.0.0.1", 100)}, .interfaces = {interface("eth0", {{"127.0.0.5", 8}})}},
                  std::nullopt, kNoLAN},
        RouteCase{"no_default_route_at_all", {.interfaces = {kEth0}}, std::nullopt, kNoLAN},
        // A default through a device that is not physical, and the only LAN has no route of its own.
        RouteCase{"virtual_default_and_a_lan_without_route",
                  {.defaults = {via("docker0", "172.17.0.1", 0)},
                   .interfaces = {interface("docker0", {{"172.17.0.2", 16}}, false), kEth0}},
                  std::nullopt, kNoLAN},
        // A down LAN device takes no part in the per-device lookup.
        RouteCase{"down_lan_is_not_counted",
                  {.defaults = {via("tun0", "10.8.0.1", 50), via("eth0", "192.168.1.1", 100), via("wlan0", "10.0.0.1", 600)},
                   .interfaces = {interface("tun0", {{"10.8.0.2", 24}}, false), kEth0,
                                  interface("wlan0", {{"10.0.0.5", 24}}, true, false)}},
                  Route{ip("192.168.1.20"), ip("192.168.1.1"), "eth0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Route, VirtualPrefixesIgnoreLetterCase) {
  for (const char* name : {"utun4", "UTUN1", "tailscale0", "tun0", "tap1", "wg0", "zt3", "docker0", "veth12", "virbr0",
                           "bridge0", "vpn", "Tailscale0"}) {
    EXPECT_TRUE(isVirtual(name)) << name;
  }
  // "atun0" contains "tun" but does not begin with it, so a substring search would fail here.
  for (const char* name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "lo", "atun0"}) EXPECT_FALSE(isVirtual(name)) << name;
}

// The reader, against a network namespace the test makes: veth devices with addresses and
// default routes. What it reads goes into a report the parent checks.
TEST(Route, ReadsRoutesLinksAndAddressesFromTheKernel) {
  // a0 gets its route first but with metric 300 against a1's 100, so a1 leading the report proves
  // the sort. a0 carries two addresses to show their order and prefix lengths, and a2 is never
  // brought up, to show that a down link still reports its address.
  const auto report = tavlin::testing::inNewNetworkNamespace(
      "ip link add a0 type veth peer name b0 && ip link add a1 type veth peer name b1 && "
      "ip link add a2 type veth peer name b2 && "
      "ip link set a0 up && ip link set b0 up && ip link set a1 up && ip link set b1 up && "
      "ip addr add 192.0.2.2/24 dev a0 && ip addr add 192.0.2.3/25 dev a0 && ip addr add 198.51.100.2/24 dev a1 && "
      "ip addr add 203.0.113.2/24 dev a2 && "
      "ip route add default via 192.0.2.1 dev a0 metric 300 && "
      "ip route add default via 198.51.100.1 dev a1 metric 100 onlink",
      [] {
        const auto table = readRoutingTable();
        if (!table) return std::string("none");
        std::string out;
        for (const auto& d : table->defaults) out += d.interfaceName + ">" + (d.gateway ? d.gateway->text() : "-") + " ";
        for (const auto& i : table->interfaces) {
          // Leaves out the b peers and any other device the namespace may hold, so the expected
          // text stays fixed. lo is kept to cover the loopback flag.
          if (i.name != "a0" && i.name != "a1" && i.name != "a2" && i.name != "lo") continue;
          out += "|" + i.name + (i.up ? " up" : " down") + (i.loopback ? " loopback" : "") + (i.physical ? " physical" : "");
          for (const auto& [a, bits] : i.addresses) out += " " + a.text() + "/" + std::to_string(bits);
        }
        // a1's route comes first, but a1 is not physical and neither is any other device, so no
        // candidate remains. The names a0 and a1 match no virtual prefix, so the refusal comes
        // from the sysfs check.
        const auto route = chooseRoute(*table);
        return out + "|" + (route ? route->Interface : route.error().message());
      });
  ASSERT_TRUE(report) << "could not make a network namespace with veth devices";
  // veth devices are no physical LAN: the choice ends in the no-LAN message.
  EXPECT_EQ(*report, "a1>198.51.100.1 a0>192.0.2.1 |lo down loopback|a0 up 192.0.2.2/24 192.0.2.3/25|a1 up 198.51.100.2/24"
                     "|a2 down 203.0.113.2/24|" + std::string(kNoLAN));
}

// The whole lookup in a lab: a VPN-like default route of low metric and a LAN device with its
// own. veth devices present themselves as physical NICs here through a private /sys/class/net
// (in a mount namespace of the test's own) that gives the LAN device a bus "device".
TEST(Route, DefaultLooksPastAVpnToThePhysicalLan) {
  const auto report = tavlin::testing::inNewNetworkNamespace(
      "ip link add a0 type veth peer name b0 && ip link add wg0 type veth peer name wgp && "
      "ip link set a0 up && ip link set b0 up && ip link set wg0 up && ip link set wgp up && "
      "ip addr add 192.168.50.2/24 dev a0 && ip addr add 10.8.0.2/24 dev wg0 && "
      "ip route add default via 10.8.0.1 dev wg0 metric 50 && "
      "ip route add default via 192.168.50.1 dev a0 metric 100",
      [] {
        // The order matters: the new mount namespace comes first, then private propagation, so
        // that the tmpfs mounted next does not spread back to the machine's own /sys. The
        // directories come last because they live on that tmpfs. Only a0 gets a "device" entry, so
        // wg0 and both peers read as not physical.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("lab", "/sys/class/net", "tmpfs", 0, nullptr) != 0 ||
            ::mkdir("/sys/class/net/a0", 0755) != 0 || ::mkdir("/sys/class/net/a0/device", 0755) != 0) {
          return std::string("no private sysfs");
        }
        const auto route = Default(Context::background());
        if (!route) return route.error().message();
        return route->IP.text() + " " + route->Gateway.text() + " " + route->Interface;
      });
  ASSERT_TRUE(report) << "could not make a network namespace with veth devices";
  EXPECT_EQ(*report, "192.168.50.2 192.168.50.1 a0");
}

TEST(Route, EndedContextIsNoLAN) {
  auto [context, cancel] = withCancel(Context::background());
  // Cancelled before the call, so Default returns without reading the kernel's tables, and the
  // result does not depend on the network of the machine running the test.
  cancel();
  const auto route = Default(context);
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message(), kNoLAN);
}

}  // namespace
}  // namespace tavlin::lan
