// Through which physical LAN interface, with which IPv4 address, this computer reaches its home
// router: the route the public listener binds to, the gateway that takes port-mapping requests
// and what the firewall check is asked about. Looks past VPN and other virtual interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address/ip.h"
#include "base/context.h"

namespace tavlin::lan {

struct Route {
  address::IP IP;       // this computer's IPv4 address on the LAN
  address::IP Gateway;  // the router's IPv4 address
  std::string Interface;
  bool operator==(const Route&) const = default;
};

inline constexpr const char* kMultipleLANs =
    "여러 LAN이 활성 상태입니다. 원본 서버의 공유기에 연결되는 네트워크 하나를 선택하세요.";
inline constexpr const char* kNoLAN = "원본 서버에서 공유기에 연결된 유선 또는 Wi-Fi LAN을 확인하세요.";

// Whether an interface name (in any letter case) begins like a tunnel's, a VPN's, a container
// bridge's or another virtual device's.
bool isVirtual(std::string_view name);

// What the kernel says, as the choice needs it.
struct RoutingTable {
  struct DefaultRoute {
    std::string interfaceName;
    std::optional<address::IP> gateway;  // IPv4 only; absent for a route without one
    uint32_t metric = 0;
  };
  struct Interface {
    std::string name;
    int index = 0;
    bool up = false;
    bool loopback = false;
    bool physical = false;  // an Ethernet or Wi-Fi device on a bus (sysfs "device", Ethernet framing)
    std::vector<std::pair<address::IP, int>> addresses;  // IPv4 with prefix length, in the kernel's order
  };
  std::vector<DefaultRoute> defaults;  // the main table's IPv4 default routes, lowest metric first
  std::vector<Interface> interfaces;   // in the kernel's order
};

// The route by the rules: the system's default route if it leaves through a physical interface,
// else each physical interface's own default route (more than one: kMultipleLANs); then the
// first candidate with a usable gateway, a usable interface and an address whose network holds
// the gateway (none: kNoLAN).
Result<Route> chooseRoute(const RoutingTable& table);

// The kernel's routes, links and addresses (rtnetlink) and which devices are physical (sysfs).
std::optional<RoutingTable> readRoutingTable();

// The route of this computer now. An ended context gives kNoLAN, as a failed lookup does.
Result<Route> Default(const Context& context);

}  // namespace tavlin::lan
