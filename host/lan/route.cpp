/*
 * Finds the LAN route in two separate steps: one takes a snapshot of the kernel's tables through
 * three netlink dumps, the other decides from that snapshot alone, so the rules can also run on
 * hand-built tables. Default joins them. The chooser relies on the reader's sort by metric, since
 * it takes the first default route as the system's own. Within the reader, links must be read
 * before addresses, which are filed through an index map that the link pass fills.
 */
#include "lan/route.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "address/ip.h"
#include "base/text.h"
#include "lan/netlink.h"

namespace tavlin::lan {
namespace {

// Compared with the start of a lowercased name, so entries must be lowercase. "utun" needs its own
// entry because "utun4" does not begin with "tun".
constexpr std::string_view kVirtualPrefixes[] = {"utun", "tailscale", "tun",   "tap",    "wg",  "zt",
                                                 "docker", "veth",     "virbr", "bridge", "vpn"};

using Candidate = RoutingTable::DefaultRoute;

// The pointer refers into table.interfaces and holds only while that vector is unchanged; null
// means no such name.
const RoutingTable::Interface* findInterface(const RoutingTable& table, std::string_view name) {
  for (const auto& i : table.interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

bool physical(const RoutingTable& table, std::string_view name) {
  const auto* i = findInterface(table, name);
  return i != nullptr && i->physical;
}

// The address by which `candidate` reaches its gateway, if the candidate can be used at all.
std::optional<Route> usable(const RoutingTable& table, const Candidate& candidate) {
  const auto& gateway = candidate.gateway;
  if (!gateway || !gateway->is4() || gateway->isUnspecified() || gateway->isMulticast() || gateway->isLoopback()) {
    return std::nullopt;
  }
  // Applies to physical devices too: one named vpn0 is refused even with a good address and
  // gateway.
  if (isVirtual(candidate.interfaceName)) return std::nullopt;
  const auto* interface = findInterface(table, candidate.interfaceName);
  if (interface == nullptr || !interface->up || interface->loopback) return std::nullopt;
  for (const auto& [ip, bits] : interface->addresses) {
    if (!ip.is4() || ip.isLinkLocalUnicast()) continue;
    if (!address::Prefix{ip, bits}.contains(*gateway)) continue;
    return Route{ip, *gateway, interface->name};
  }
  return std::nullopt;
}

}  // namespace

bool isVirtual(std::string_view name) {
  const std::string lowered = asciiLower(name);
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

Result<Route> chooseRoute(const RoutingTable& table) {
  std::vector<Candidate> candidates;
  // If this route is physical but turns out unusable, no other device is tried and the result is
  // kNoLAN.
  if (!table.defaults.empty()) candidates.push_back(table.defaults.front());
  // A system route through a tunnel, a VPN or nothing physical: ask the LAN devices for their own.
  if (candidates.empty() || !physical(table, candidates.front().interfaceName)) {
    candidates.clear();
    for (const auto& interface : table.interfaces) {
      if (!interface.up || !interface.physical) continue;
      // The defaults are sorted, so this finds the device's lowest-metric route. Taking one per
      // device makes the count below a count of LANs, not of routes.
      const auto own = std::find_if(table.defaults.begin(), table.defaults.end(),
                                    [&](const Candidate& d) { return d.interfaceName == interface.name; });
      if (own != table.defaults.end()) candidates.push_back(*own);
    }
    // Counted before any is checked: two live LANs are a question only the user can answer.
    if (candidates.size() > 1) return fail(newError(kMultipleLANs));
  }
  for (const Candidate& candidate : candidates) {
    if (auto route = usable(table, candidate)) return *route;
  }
  return fail(newError(kNoLAN));
}

std::optional<RoutingTable> readRoutingTable() {
  RoutingTable table;
  const bool routesRead = dump(RTM_GETROUTE, [&](nlmsghdr* h) {
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 marks a default route. The type check drops defaults that forward
    // nothing, such as unreachable or blackhole ones.
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN ||
        route->rtm_type != RTN_UNICAST) {
      return;
    }
    Candidate d;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_OIF) d.interfaceName = linkName(*static_cast<uint32_t*>(RTA_DATA(a)));
      // The kernel leaves this attribute out for metric 0, so the field's initial 0 is the right
      // value.
      if (a->rta_type == RTA_PRIORITY) d.metric = *static_cast<uint32_t*>(RTA_DATA(a));
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
        d.gateway = address::IP::v4(ntohl(*static_cast<uint32_t*>(RTA_DATA(a))));
      }
    }
    // The name is empty when the message gave no output device or the link vanished before the
    // lookup.
    if (!d.interfaceName.empty()) table.defaults.push_back(std::move(d));
  });
  // Kernel index to position in table.interfaces. Positions stay right when push_back moves the
  // elements; pointers would not.
  std::map<int, size_t> byIndex;
  const bool linksRead = dump(
      RTM_GETLINK,
      [&](nlmsghdr* h) {
        auto* link = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        RoutingTable::Interface i;
        int length = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(link); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type == IFLA_IFNAME) i.name = static_cast<const char*>(RTA_DATA(a));
        }
        i.index = link->ifi_index;
        i.up = (link->ifi_flags & IFF_UP) != 0;
        i.loopback = (link->ifi_flags & IFF_LOOPBACK) != 0;
        std::error_code missing;
        // Ethernet framing alone is not enough, since veth devices have it too, but no sysfs
        // "device" entry. A failed sysfs lookup counts as not physical instead of throwing.
        i.physical = link->ifi_type == ARPHRD_ETHER && !i.name.empty() &&
                     std::filesystem::exists("/sys/class/net/" + i.name + "/device", missing);
        // Taken before the push_back, while size() is still the position the new element will get.
        byIndex[link->ifi_index] = table.interfaces.size();
        table.interfaces.push_back(std::move(i));
      },
      AF_UNSPEC);
  const bool addressesRead = dump(RTM_GETADDR, [&](nlmsghdr* h) {
    auto* a4 = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    const auto owner = byIndex.find(static_cast<int>(a4->ifa_index));
    if (a4->ifa_family != AF_INET || owner == byIndex.end()) return;
    int length = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(a4); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      // IFA_LOCAL is this computer's own address; on a point-to-point link IFA_ADDRESS would be
      // the peer's.
      if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == 4) {
        table.interfaces[owner->second].addresses.emplace_back(
            address::IP::v4(ntohl(*static_cast<uint32_t*>(RTA_DATA(a)))), a4->ifa_prefixlen);
      }
    }
  });
  if (!routesRead || !linksRead || !addressesRead) return std::nullopt;
  // Stable, so routes of equal metric keep the kernel's order.
  std::stable_sort(table.defaults.begin(), table.defaults.end(),
                   [](const Candidate& a, const Candidate& b) { return a.metric < b.metric; });
  return table;
}

Result<Route> Default(const Context& context) {
  // The context is looked at only here; a cancel during the dumps does not interrupt them.
  if (context.done()) return fail(newError(kNoLAN));
  const auto table = readRoutingTable();
  if (!table) return fail(newError(kNoLAN));
  return chooseRoute(*table);
}

}  // namespace tavlin::lan
