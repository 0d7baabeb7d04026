/*
 * Ties a local address and its gateway to one network interface, and later checks that they still
 * belong to it.
 */
#include "router/home.h"

#include "router/errors.h"

namespace tavlin::router {
namespace {

bool sameLANCandidate(const address::IP& ip) { return ip.is4() && !ip.isLoopback() && ip.isGlobalUnicast(); }

}  // namespace

Result<Nic> interfaceFor(const std::vector<lan::RoutingTable::Interface>& interfaces, const address::IP& lanIP,
                         const address::IP& gateway) {
  // IPv4-mapped IPv6 forms are reduced to plain IPv4 first, so both spellings of an address
  // compare equal.
  const address::IP lan = lanIP.unmapped(), gw = gateway.unmapped();
  if (!sameLANCandidate(lan) || !sameLANCandidate(gw) || lan == gw) {
    return fail(newError("local and gateway IPv4 addresses must be distinct addresses on the same LAN"));
  }
  for (const auto& interface : interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const auto& [ip, bits] : interface.addresses) {
      if (ip == lan && address::Prefix{ip, bits}.contains(gw)) return Nic{interface.index, interface.name};
    }
  }
  return fail(newError("the selected gateway is not on the selected local IPv4 interface"));
}

Result<Nic> interfaceFor(const address::IP& lan, const address::IP& gateway) {
  const auto table = lan::readRoutingTable();
  // An unreadable table counts as one without interfaces, so the lookup fails with its usual
  // error.
  return interfaceFor(table ? table->interfaces : std::vector<lan::RoutingTable::Interface>{}, lan, gateway);
}

Error check(const Home& home) {
  // Looks the interface up again; finding none counts as a change too.
  const auto nic = interfaceFor(home.lan, home.gateway);
  if (!nic || *nic != home.nic) return newError("physical LAN interface changed; recheck the default route");
  return {};
}

bool publicIPv4(const address::IP& ip) {
  const address::IP v4 = ip.unmapped();
  return v4.is4() && v4.isPublic();
}

Clock::time_point expiresIn(Clock& clock, uint32_t seconds) { return clock.now() + std::chrono::seconds(seconds); }

}  // namespace tavlin::router
