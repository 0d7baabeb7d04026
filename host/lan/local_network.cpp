#include "lan/local_network.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "lan/netlink.h"

namespace tavlin::lan {
namespace {

std::string ifName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

}  // namespace

std::optional<LocalNetwork> readLocalNetwork() {
  struct DefaultRoute {
    std::string interfaceName;
    std::string gateway;
    uint32_t metric = 0;
  };
  std::vector<DefaultRoute> defaults;
  const bool routesRead = dump(RTM_GETROUTE, [&](nlmsghdr* h) {
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN) return;
    DefaultRoute d;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_OIF) d.interfaceName = ifName(*static_cast<uint32_t*>(RTA_DATA(a)));
      if (a->rta_type == RTA_PRIORITY) d.metric = *static_cast<uint32_t*>(RTA_DATA(a));
      if (a->rta_type == RTA_GATEWAY) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) d.gateway = text;
      }
    }
    if (!d.interfaceName.empty() && !d.gateway.empty()) defaults.push_back(d);
  });
  std::set<std::string> withAddress;
  const bool addressesRead = dump(RTM_GETADDR, [&](nlmsghdr* h) {
    auto* address = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (address->ifa_family == AF_INET) withAddress.insert(ifName(address->ifa_index));
  });
  if (!routesRead || !addressesRead) return std::nullopt;

  std::stable_sort(defaults.begin(), defaults.end(), [](const auto& a, const auto& b) { return a.metric < b.metric; });
  LocalNetwork network;
  for (const DefaultRoute& d : defaults) {
    if (!withAddress.contains(d.interfaceName) || network.routed.contains(d.interfaceName)) continue;
    network.routed[d.interfaceName] = d.interfaceName;
    network.gateway[d.interfaceName] = d.gateway;
    network.serviceOrder.push_back(d.interfaceName);
  }
  if (!defaults.empty()) network.primary = defaults.front().interfaceName;

  // A physical LAN device has a bus device behind it and Ethernet framing (Wi-Fi included).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    const auto dir = entry.path();
    int type = 0;
    std::ifstream(dir / "type") >> type;
    std::error_code missing;
    if (type == 1 && std::filesystem::exists(dir / "device", missing)) network.physical.insert(dir.filename().string());
  }
  if (ec) return std::nullopt;
  return network;
}

void bindToInterface(int fd, const std::string& name) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0) return;
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return;
  const uint32_t networkOrder = htonl(index);
  ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder);
}

}  // namespace tavlin::lan
