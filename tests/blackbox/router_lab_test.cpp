// tavlin-netcheck, the real binary, on a home network of namespaces with a real miniupnpd as
// the router and real STUN servers on the internet side.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "router_lab.h"

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the netcheck binary on the lab's home computer and compares the JSON steps it prints with
// what the router really holds. Each lab is built fresh, checked with ASSERT_LAB, then handed to
// netcheck(), and the tests read single fields through text(). The cases differ in the options
// given to RouterLab and in mappings placed on the router beforehand. Where something must happen
// while a lease is held, netcheck runs on a second thread and its result is collected afterwards.
struct Netcheck {
  int exit = -1;
  json steps;
};

Netcheck netcheck(const RouterLab& lab, std::vector<std::string> args) {
  // Both STUN servers go in front of the caller's arguments, so even a run with no arguments of
  // its own has servers to ask.
  args.insert(args.begin(), {"--json", "--stun", "stun1.lab.test:3478", "--stun", "stun2.lab.test:19302"});
  std::string out;
  Error err = runCommand(Context::background(),
                         {.program = "ip", .args = lab.onComputer(TAVLIN_NETCHECK_BINARY, args), .searchPath = true},
                         {.capturedStdout = &out});
  Netcheck result;
  // A run that ended without an exit status of its own, such as one that could not be started,
  // gives -1. That keeps it apart from the 1 that several tests expect.
  result.exit = !err ? 0 : as<ExitStatusError>(err) ? as<ExitStatusError>(err)->status() : -1;
  // With exceptions off, output that is not JSON becomes a discarded value, which text() treats
  // like a missing step.
  result.steps = json::parse(out, nullptr, false);
  return result;
}

std::string text(const json& steps, const char* step, const char* field) {
  // Strings come back without quotes and other values as JSON text, so true gives "true" and 599
  // gives "599". A missing step or field gives "null", which fails a comparison instead of
  // throwing. A step that is present must be an object, because value() throws on other types.
  const json& value = steps.is_object() ? steps.value(step, json::object()).value(field, json()) : json();
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A macro because ASSERT_EQ returns from the function it stands in; inside a helper it would end
// only the helper and the test would go on.
#define ASSERT_LAB(lab) ASSERT_EQ((lab).error(), "") << "the lab could not be built; these tests need root"

TEST(RouterLab, UPnPRouterMapsRenewsAndReleasesAndTrafficArrives) {
  RouterLab lab;
  ASSERT_LAB(lab);
  // A listener on this computer's port 14533 and a client on the internet dialling the WAN's 443.
  auto listener = std::async(std::launch::async, [&] {
    // Serves one connection and prints the caller's address. The timeout ends it after 8 seconds
    // if nobody connects, so listener.get() below cannot wait forever.
    return lab.run("lan", "timeout 8 python3 -c \"import socket; s=socket.socket(); "
                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('10.66.0.2', 14533)); s.listen(); "
                          "c, a = s.accept(); c.sendall(b'hello from the lan'); print(a[0])\"");
  });
  // Runs beside the test because the mapping is released before netcheck exits; the dial has to
  // fall within the 4 seconds of holding.
  auto held = std::async(std::launch::async, [&] { return netcheck(lab, {"--map", "443", "--hold", "4"}); });
  std::string rules;
  RouterLab::Output dialled;
  // Waits until the mapping shows up in the nft chains or the UPnP listing, for at most 60 rounds
  // of 100 ms plus the time of the commands. The last listing stays in rules for the check and its
  // message further down.
  for (int i = 0; i < 60 && rules.find("Tavlin-") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    rules = lab.run("rtr", "nft list chain inet filter prerouting_miniupnpd; nft list chain inet filter miniupnpd").text +
            lab.run("lan", "upnpc -m lan0 -l 2>/dev/null").text;
  }
  dialled = lab.run("net", "timeout 5 python3 -c \"import socket; c=socket.create_connection(('11.22.33.1', 443), 3); "
                           "print(c.recv(100).decode())\"");
  // Waiting for netcheck to exit puts the release before the final listing.
  const Netcheck result = held.get();
  EXPECT_EQ(result.exit, 0) << result.steps.dump();
  EXPECT_EQ(text(result.steps, "route", "interface"), "lan0");
  EXPECT_EQ(text(result.steps, "route", "gateway"), "10.66.0.1");
  EXPECT_EQ(text(result.steps, "publicAddress", "address"), "11.22.33.1");
  EXPECT_EQ(text(result.steps, "map", "protocol"), "UPnP IGD");
  EXPECT_EQ(text(result.steps, "map", "publicAddress"), "11.22.33.1");
  EXPECT_EQ(text(result.steps, "renew", "ok"), "true");
  EXPECT_EQ(text(result.steps, "release", "ok"), "true");
  EXPECT_NE(rules.find("Tavlin-"), std::string::npos) << "the mapping never showed on the router: " << rules;
  EXPECT_EQ(dialled.text, "hello from the lan\n") << "a connection to the WAN's 443 did not reach the listener";
  EXPECT_TRUE(listener.get().ok);
  // Released: nothing of ours is left on the router.
  EXPECT_EQ(lab.run("lan", "upnpc -m lan0 -l 2>/dev/null").text.find("Tavlin-"), std::string::npos);
}

TEST(RouterLab, NatPmpOnlyRouterGivesALeaseThatLapsesByItself) {
  RouterLab lab({.upnp = false});
  ASSERT_LAB(lab);
  const Netcheck result = netcheck(lab, {"--map", "443"});
  EXPECT_EQ(result.exit, 0) << result.steps.dump();
  EXPECT_EQ(text(result.steps, "map", "protocol"), "NAT-PMP");
  EXPECT_EQ(text(result.steps, "map", "publicAddress"), "11.22.33.1");
  // Compared as exact text, so 598 or 600 would fail too.
  EXPECT_EQ(text(result.steps, "map", "expiresIn"), "599");
  EXPECT_EQ(text(result.steps, "renew", "ok"), "true");
  // Nothing is deleted: the mapping stays until its lifetime ends.
  EXPECT_NE(lab.routerRules().find("dport 443"), std::string::npos) << lab.routerRules();
}

TEST(RouterLab, RouterWithNeitherProtocol) {
  RouterLab lab({.router = false});
  ASSERT_LAB(lab);
  const Netcheck result = netcheck(lab, {"--map", "443"});
  // The address is found and the exit is still 1, so a failed mapping alone decides it.
  EXPECT_EQ(result.exit, 1);
  EXPECT_EQ(text(result.steps, "publicAddress", "address"), "11.22.33.1") << "STUN alone finds the address";
  EXPECT_EQ(text(result.steps, "map", "error"),
            "UPnP discovery: no UPnP IGD response from the selected gateway; NAT-PMP: router automatic port configuration "
            "is unavailable: no usable NAT-PMP response from the default router");
}

TEST(RouterLab, CarrierGradeNATWanHasNoPublicAddress) {
  RouterLab lab({.wan = "100.64.0.2/24"});
  ASSERT_LAB(lab);
  const Netcheck result = netcheck(lab, {"--map", "443"});
  EXPECT_EQ(result.exit, 1);
  EXPECT_EQ(text(result.steps, "map", "error"), "router has no public IPv4 address; check for upstream NAT");
  EXPECT_EQ(text(result.steps, "publicAddress", "error"), "공인 IPv4를 자동으로 확인하지 못했습니다.");
}

TEST(RouterLab, PortHeldByAnotherHostIsReservedAndLeftAlone) {
  RouterLab lab;
  ASSERT_LAB(lab);
  ASSERT_TRUE(lab.run("lan", "upnpc -m lan0 -e other-host -a 10.66.0.5 8080 443 TCP >/dev/null 2>&1").ok);
  const std::string before = lab.routerRules();
  // Without this check the comparison at the end could pass with no foreign mapping on the router
  // at all.
  ASSERT_NE(before.find("10.66.0.5"), std::string::npos) << before;
  const Netcheck result = netcheck(lab, {"--map", "443"});
  EXPECT_EQ(result.exit, 1);
  EXPECT_EQ(text(result.steps, "map", "error"), "the requested router port is already reserved");
  EXPECT_EQ(lab.routerRules(), before) << "the other host's mapping was touched";
}

TEST(RouterLab, ExistingMappingToThisComputerIsBorrowedNotDeleted) {
  RouterLab lab;
  ASSERT_LAB(lab);
  ASSERT_TRUE(lab.run("lan", "upnpc -m lan0 -e by-hand -a 10.66.0.2 14533 443 TCP >/dev/null 2>&1").ok);
  const Netcheck result = netcheck(lab, {"--map", "443"});
  EXPECT_EQ(result.exit, 0) << result.steps.dump();
  EXPECT_EQ(text(result.steps, "map", "protocol"), "UPnP IGD (an existing mapping to this computer, left in place)");
  EXPECT_NE(lab.run("lan", "upnpc -m lan0 -l 2>/dev/null").text.find("by-hand"), std::string::npos);
}

// The router restarts while a lease is held: the next renewal notices that the mapping is not
// the lease's any more, for either protocol. NAT-PMP tells a restart by the router's epoch,
// which starts again at 0; the restart comes late enough in the hold for the new epoch to fall
// clearly behind the elapsed time.
TEST(RouterLab, RenewalNoticesARouterRestart) {
  for (const bool upnp : {true, false}) {
    RouterLab lab({.upnp = upnp});
    ASSERT_LAB(lab);
    // The future is declared after the lab, so it is destroyed first, and its destructor waits for
    // the thread. An early return from ASSERT_LAB therefore cannot take the lab away from a
    // running netcheck.
    auto held = std::async(std::launch::async, [&] { return netcheck(lab, {"--map", "443", "--hold", "10"}); });
    // Leaves about 3.5 of the 10 seconds for the restart and the next renewal.
    std::this_thread::sleep_for(6500ms);  // mapped and renewed once
    lab.restartRouter();
    ASSERT_LAB(lab);
    const Netcheck result = held.get();
    EXPECT_EQ(result.exit, 1) << result.steps.dump();
    EXPECT_EQ(text(result.steps, "map", "ok"), "true") << (upnp ? "UPnP" : "NAT-PMP");
    EXPECT_EQ(text(result.steps, "renew", "error"), "router lease ownership changed") << (upnp ? "UPnP" : "NAT-PMP");
  }
}

TEST(RouterLab, PublicAddressFromTheRouterWhenStunIsSilent) {
  for (const bool upnp : {true, false}) {
    RouterLab lab({.upnp = upnp, .stun = false});
    ASSERT_LAB(lab);
    // With STUN off and no --map, the address has to come from asking the router.
    const Netcheck result = netcheck(lab, {});
    EXPECT_EQ(result.exit, 0) << result.steps.dump();
    EXPECT_EQ(text(result.steps, "publicAddress", "address"), "11.22.33.1") << (upnp ? "UPnP" : "NAT-PMP");
  }
}

}  // namespace
}  // namespace tavlin::testing
