#include "lan/local_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lan/route.h"

namespace tavlin::lan {

// The app's view of the same routing table that route discovery reads: default routes with a
// gateway, by metric; the devices that have an IPv4 address; the physical ones.
std::optional<LocalNetwork> readLocalNetwork() {
  const auto table = readRoutingTable();
  if (!table) return std::nullopt;
  LocalNetwork network;
  std::set<std::string> withAddress;
  for (const auto& i : table->interfaces) {
    if (!i.addresses.empty()) withAddress.insert(i.name);
    if (i.physical) network.physical.insert(i.name);
  }
  for (const auto& d : table->defaults) {
    if (!d.gateway) continue;
    if (!network.primary) network.primary = d.interfaceName;
    if (!withAddress.contains(d.interfaceName) || network.routed.contains(d.interfaceName)) continue;
    network.routed[d.interfaceName] = d.interfaceName;
    network.gateway[d.interfaceName] = d.gateway->text();
    network.serviceOrder.push_back(d.interfaceName);
  }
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
