/*
 * Opens an external TCP port on the router and finds the network's public IPv4 address by trying
 * several protocols in a fixed order. Map and DiscoverPublicIP both work out the interface from
 * the LAN address and gateway, then pack them into a Home for the UPnP and NAT-PMP steps. Map goes
 * on to NAT-PMP when UPnP discovery fails; DiscoverPublicIP goes through the STUN servers, then
 * UPnP, then NAT-PMP, and stops at the first address. The caller's context is tested between
 * steps, so that a stop comes back as the context's error and not as a router failure.
 */
#include "router/policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "router/errors.h"
#include "router/igd.h"
#include "router/natpmp.h"
#include "router/stun.h"

namespace tavlin::router {

// Built on first use, so the default in Peers does not depend on the start-up order of source
// files.
const std::vector<StunServer>& defaultStunServers() {
  static const std::vector<StunServer> servers = {{"stun.cloudflare.com", 3478}, {"stun.l.google.com", 19302}};
  return servers;
}

Result<std::vector<address::IP>> lookupAddresses(const Context& context, const std::string& name, int family) {
  // getaddrinfo cannot be interrupted: it runs on a thread of its own that may outlive the wait.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    int status = 0;
    std::vector<address::IP> found;
  };
  // Owned by the waiter and the detached thread together: a getaddrinfo that returns after the
  // wait was given up still has valid memory to write to.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, name, family] {
    std::vector<address::IP> found;
    addrinfo hints{};
    hints.ai_family = family;
    // With one socket type asked for, getaddrinfo does not repeat an address for stream, datagram
    // and raw sockets.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (status == 0) {
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          found.push_back(address::IP::v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)));
        } else if (a->ai_family == AF_INET6) {
          char text[INET6_ADDRSTRLEN];
          const auto* v6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
          if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) continue;
          if (auto ip = address::IP::parse(text)) found.push_back(*ip);
        }
      }
      freeaddrinfo(list);
    }
    std::lock_guard lock(lookup->mu);
    lookup->status = status;
    lookup->found = std::move(found);
    lookup->finished = true;
    lookup->cv.notify_all();
  }).detach();
  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check
  // and its sleep, where it would be lost.
  auto stop = context.onDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->cv.wait(lock, [&] { return lookup->finished || context.done(); });
  // A finished lookup is used even when the context has ended in the meantime.
  if (!lookup->finished) return fail(context.err());
  if (lookup->status != 0) return fail(newError("lookup " + name + ": " + gai_strerror(lookup->status)));
  return lookup->found;
}

// A failed lookup becomes an empty list, so the loop in DiscoverPublicIP simply goes on to the
// next server.
std::vector<address::IP> lookupIPv4(const Context& context, const std::string& name) {
  return lookupAddresses(context, name, AF_INET).value_or(std::vector<address::IP>{});
}

Result<std::unique_ptr<Lease>> Map(const Context& context, const address::IP& lan, const address::IP& gateway,
                                   uint16_t internal, uint16_t external, const Peers& peers) {
  if (internal == 0 || external == 0) return fail(newError("a nonzero TCP port is required"));
  auto nic = interfaceFor(lan, gateway);
  if (!nic) return fail(nic.error());
  const Home home{lan.unmapped(), gateway.unmapped(), internal, external, *nic};
  if (context.done()) return fail(context.err());
  auto igd = discoverIGD(context, home, peers.ssdpPort);
  // Once discovery has succeeded UPnP decides: an error from openIGD is returned and NAT-PMP is
  // not tried.
  if (igd) return openIGD(context, home, std::move(*igd), *peers.clock);
  if (context.done()) return fail(context.err());
  auto pmp = openPMP(context, home, udpPMP(home, peers.natPmpPort), *peers.clock);
  if (pmp) return pmp;
  return fail(wrapf("UPnP discovery: " + igd.error().message() + "; NAT-PMP: %w", pmp.error()));
}

Result<address::IP> DiscoverPublicIP(const Context& context, const address::IP& lan, const address::IP& gateway,
                                     const Peers& peers) {
  if (context.done()) return fail(context.err());
  auto nic = interfaceFor(lan, gateway);
  if (!nic) return fail(nic.error());
  for (const StunServer& server : peers.stun) {
    // The 2 s cover the lookup and the bindings together. A silent address takes 1.5 s in
    // stunBinding, which leaves at most 0.5 s for the next one.
    auto [limited, cancel] = withTimeout(context, std::chrono::seconds(2));
    std::optional<address::IP> found;
    for (const address::IP& ip : lookupIPv4(limited, server.host)) {
      if (!publicIPv4(ip)) continue;
      if (auto mapped = stunBinding(limited, lan.unmapped(), *nic, {ip, server.port})) {
        found = *mapped;
        break;
      }
      if (limited.done()) break;
    }
    cancel();
    // Tests the caller's context, not the limited one: a server's timeout leads to the next
    // server, a stop ends the search.
    if (context.done()) return fail(context.err());
    if (found) return *found;
  }
  // Both ports are 0 because this path asks for addresses and opens no mapping.
  const Home home{lan.unmapped(), gateway.unmapped(), 0, 0, *nic};
  {
    auto [limited, cancel] = withTimeout(context, std::chrono::seconds(4));
    if (auto igd = discoverIGD(limited, home, peers.ssdpPort)) {
      if (auto ip = igdAddress(limited, **igd)) {
        cancel();
        return *ip;
      }
    }
    cancel();
  }
  if (auto pmp = pmpAddress(context, udpPMP(home, peers.natPmpPort))) return pmp->ip;
  if (context.done()) return fail(context.err());
  return fail(newError(kPublicIPUnknown));
}

std::chrono::steady_clock::duration RenewAfter(const Lease* lease) {
  constexpr auto kMost = std::chrono::seconds(60);
  if (lease == nullptr) return kMost;
  const auto until = lease->until();
  if (!until) return kMost;
  // With 90 s left the wait is 45 s; with an hour left, half is 1800 s and is cut to 60 s; a lease
  // past its end gives a negative half, raised to 0.
  const auto left = *until - lease->clock().now();
  return std::clamp<std::chrono::steady_clock::duration>(left / 2, std::chrono::seconds(0), kMost);
}

}  // namespace tavlin::router
