// Asks the home router, over the physical LAN interface, which public IPv4 address it has on its
// WAN side (NAT-PMP external-address request), and classifies the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "lan/local_network.h"

namespace tavlin::connect {

struct GatewayAddressResult {
  enum class Kind { publicCandidate, carrierNAT, privateAddress, noUsableInterface, unsupported, unavailable };
  Kind kind = Kind::unavailable;
  std::string address;  // dotted IPv4, for the first three kinds
  bool operator==(const GatewayAddressResult&) const = default;
};

// The error codes of an operating system's NAT port-mapping service, which the classification
// speaks; the NAT-PMP answers are mapped onto them (see queryExternalAddress).
namespace NATMappingError {
inline constexpr int32_t none = 0;
inline constexpr int32_t unknown = -65537;
inline constexpr int32_t unsupported = -65544;
inline constexpr int32_t doubleNAT = -65558;
inline constexpr int32_t portMappingUnsupported = -65564;
inline constexpr int32_t portMappingDisabled = -65565;
inline constexpr int32_t timeout = -65568;
}  // namespace NATMappingError

// What the routing table says about this computer's LAN.
using LocalNetwork = lan::LocalNetwork;

namespace GatewayAddress {

// The reported address (network byte order) and the service's error code, classified.
GatewayAddressResult classify(uint32_t addressNetworkOrder, int32_t error);

// The interface to ask through: the primary one if it is a routed physical interface, else the
// first routed physical one in service order, else the only one.
std::optional<std::string> selectInterface(const std::optional<std::string>& primary,
                                           const std::set<std::string>& physical,
                                           const std::map<std::string, std::string>& routed,
                                           const std::vector<std::string>& serviceOrder);

struct Reply {
  uint32_t addressNetworkOrder = 0;
  int32_t error = NATMappingError::none;
};

// The NAT-PMP external-address request (lan::natpmp), its outcome in the service's error codes.
Reply queryExternalAddress(const Context& context, const std::string& interfaceName, const std::string& gateway,
                           std::chrono::milliseconds limit = std::chrono::seconds(5), uint16_t port = 5351);

// The router's WAN address by UPnP IGD (SSDP, its description, GetExternalIPAddress) on one
// interface, in network byte order; none when it does not answer so within `limit`.
inline constexpr std::chrono::milliseconds kUPnPLimit{5000};
std::optional<uint32_t> upnpExternalAddress(const Context& context, const std::string& interfaceName,
                                            const std::string& gateway, std::chrono::milliseconds limit);

// The whole lookup: choose the interface, ask its gateway by NAT-PMP and, when the router does
// not speak it, by UPnP IGD; classify. Never fails; a cancelled context gives `unavailable`
// promptly.
GatewayAddressResult inspect(const Context& context);

}  // namespace GatewayAddress
}  // namespace tavlin::connect
