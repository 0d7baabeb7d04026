// This computer's LAN as the kernel sees it: default routes by metric with their gateways, the
// interfaces with an IPv4 address, and which devices are physical Ethernet or Wi-Fi. Read-only,
// over rtnetlink and sysfs.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavlin::lan {

struct LocalNetwork {
  std::optional<std::string> primary;          // interface of the lowest-metric default route
  std::set<std::string> physical;              // Ethernet and Wi-Fi devices
  std::map<std::string, std::string> routed;   // service (here the interface itself) → interface, for
                                               // interfaces with an IPv4 address and a default gateway
  std::vector<std::string> serviceOrder;       // default routes by metric
  std::map<std::string, std::string> gateway;  // interface → its default gateway
};

std::optional<LocalNetwork> readLocalNetwork();

// Sends a socket's traffic out of one interface: SO_BINDTODEVICE where permitted, else
// IP_UNICAST_IF, else leaves it to the routing table.
void bindToInterface(int fd, const std::string& name);

}  // namespace tavlin::lan
