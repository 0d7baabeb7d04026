// The router package towards the controller: open the external port (UPnP IGD first, then
// NAT-PMP), find the network's public IPv4 address (STUN first, then the router's own answers)
// and say when a lease is renewed next.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lan/natpmp.h"
#include "router/home.h"

namespace tavlin::router {

inline constexpr const char* kPublicIPUnknown = "공인 IPv4를 자동으로 확인하지 못했습니다.";

struct StunServer {
  std::string host;  // a DNS name, looked up for A records with the system resolver
  uint16_t port = 0;
};

// Two public STUN services of different operators, on the standard port and on 19302.
const std::vector<StunServer>& defaultStunServers();

struct Peers {
  std::vector<StunServer> stun = defaultStunServers();
  uint16_t ssdpPort = 1900;
  uint16_t natPmpPort = lan::natpmp::kPort;
  Clock* clock = &Clock::steady();
};

Result<std::unique_ptr<Lease>> Map(const Context& context, const address::IP& lan, const address::IP& gateway,
                                   uint16_t internal, uint16_t external, const Peers& peers = {});

Result<address::IP> DiscoverPublicIP(const Context& context, const address::IP& lan, const address::IP& gateway,
                                     const Peers& peers = {});

// How long to wait before the lease's next Renew: half its time left, at most 60 s.
std::chrono::steady_clock::duration RenewAfter(const Lease* lease);

// The name's addresses of `family` (AF_INET, AF_INET6 or AF_UNSPEC for both), in the resolver's
// order; the resolver's error, or the context's when it ends first.
Result<std::vector<address::IP>> lookupAddresses(const Context& context, const std::string& name, int family);
// The name's IPv4 addresses (A records), in the resolver's order; none when the lookup fails or
// the context ends first.
std::vector<address::IP> lookupIPv4(const Context& context, const std::string& name);

}  // namespace tavlin::router
