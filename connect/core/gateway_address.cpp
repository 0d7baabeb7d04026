/*
 * Turns the answers of two router protocols into one verdict. inspect() drives the rest: it picks
 * an interface from the routing data, asks that interface's gateway by NAT-PMP and passes the
 * reply to classify(). An unsupported verdict or a timeout leads to a second question over UPnP,
 * whose address goes through the same classify() with the code none. The WAN address travels as a
 * network-order integer until classify() makes it text. No state is kept between calls; the
 * context carries cancellation into both queries.
 */
#include "gateway_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <memory>

#include "ip_address.h"
#include "lan/natpmp.h"
#include "router/igd.h"

namespace tavlin::connect::GatewayAddress {
namespace {

using Kind = GatewayAddressResult::Kind;

// NAT-PMP (RFC 6886) answers, as the classification reads them:
//
//   NAT-PMP outcome                           service error code         classified as
//   result 0 with an address                  none                       by the address
//   result 1 (unsupported version)            portMappingUnsupported     unsupported
//   result 2 (not authorised / refused)       portMappingDisabled        unsupported
//   result 5 (unsupported opcode)             portMappingUnsupported     unsupported
//   result 3, 4 or another code               unknown                    unavailable
//   port 5351 closed (ICMP unreachable)       portMappingUnsupported     unsupported
//   no answer within the limit, cancelled     timeout                    unavailable
//   any other socket failure                  unknown                    unavailable
int32_t errorForResultCode(uint16_t code) {
  switch (code) {
    case 0:
      return NATMappingError::none;
    case 1:
    case 5:
      return NATMappingError::portMappingUnsupported;
    case 2:
      return NATMappingError::portMappingDisabled;
    default:
      return NATMappingError::unknown;
  }
}

}  // namespace

GatewayAddressResult classify(uint32_t addressNetworkOrder, int32_t error) {
  // The error is judged before the address: a failed reply carries address 0, which must not be
  // read as an answer.
  if (error == NATMappingError::portMappingDisabled || error == NATMappingError::portMappingUnsupported ||
      error == NATMappingError::unsupported) {
    return {Kind::unsupported, ""};
  }
  // doubleNAT passes here because its address can still show carrier or private NAT; a public
  // address with that code falls through to unavailable at the end.
  if (error != NATMappingError::none && error != NATMappingError::doubleNAT) return {Kind::unavailable, ""};
  char text[INET_ADDRSTRLEN];
  in_addr a{addressNetworkOrder};
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return {Kind::unavailable, ""};
  const auto ip = IPAddress::parse(text);
  if (!ip) return {Kind::unavailable, ""};
  if (ip->isCarrierGradeNAT()) return {Kind::carrierNAT, text};
  if (ip->isPrivateManagementIP()) return {Kind::privateAddress, text};
  if (ip->isPublic() && error == NATMappingError::none) return {Kind::publicCandidate, text};
  return {Kind::unavailable, ""};
}

std::optional<std::string> selectInterface(const std::optional<std::string>& primary,
                                           const std::set<std::string>& physical,
                                           const std::map<std::string, std::string>& routed,
                                           const std::vector<std::string>& serviceOrder) {
  // A set, so two services routed over the same interface count as one candidate and the size test
  // below can still succeed.
  std::set<std::string> candidates;
  for (const auto& [service, name] : routed) {
    if (physical.contains(name)) candidates.insert(name);
  }
  // A primary that is not physical, such as a tunnel holding the default route, is passed over
  // here.
  if (primary && candidates.contains(*primary)) return primary;
  for (const std::string& service : serviceOrder) {
    if (auto it = routed.find(service); it != routed.end() && candidates.contains(it->second)) return it->second;
  }
  if (candidates.size() == 1) return *candidates.begin();
  // Several candidates that neither the primary nor the service order settles give nothing rather
  // than an arbitrary pick.
  return std::nullopt;
}

Reply queryExternalAddress(const Context& context, const std::string& interfaceName, const std::string& gateway,
                           std::chrono::milliseconds limit, uint16_t port) {
  using Kind = lan::natpmp::Outcome::Kind;
  const auto outcome = lan::natpmp::queryExternalAddress(context, interfaceName, gateway, limit, port);
  switch (outcome.kind) {
    case Kind::answered:
      if (outcome.answer.result != 0) return {0, errorForResultCode(outcome.answer.result)};
      return {outcome.answer.addressNetworkOrder, NATMappingError::none};
    case Kind::portClosed:
      return {0, NATMappingError::portMappingUnsupported};
    case Kind::timedOut:
      return {0, NATMappingError::timeout};
    case Kind::failed:
      break;
  }
  return {0, NATMappingError::unknown};
}

namespace {

// The list has an entry per address, so a name can recur and some entries have no address; the
// first IPv4 match wins. The value is converted to host order, and the owner frees the list on
// every return.
std::optional<address::IP> interfaceIPv4(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || interfaceName != entry->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    return address::IP::v4(ntohl(in->sin_addr.s_addr));
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> upnpExternalAddress(const Context& context, const std::string& interfaceName,
                                            const std::string& gateway, std::chrono::milliseconds limit) {
  const auto lan = interfaceIPv4(interfaceName);
  const auto router = address::IP::parse(gateway);
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (!lan || !router || index == 0) return std::nullopt;
  // One deadline covers discovery and the address request together, so a slow discovery leaves
  // less time for the second step.
  auto [bounded, cancel] = withTimeout(context, limit);
  const router::Home home{.lan = *lan, .gateway = *router, .nic = {static_cast<int>(index), interfaceName}};
  auto client = router::discoverIGD(bounded, home);
  std::optional<uint32_t> found;
  if (client) {
    if (auto text = (*client)->getExternalIPAddress(bounded)) {
      // The reply is text from the router: an IPv4-mapped IPv6 form is unwrapped, other IPv6 or
      // unparsable text leaves the result empty, and htonl restores the order classify() expects.
      if (const auto ip = address::IP::parse(*text); ip && ip->unmapped().is4()) found = htonl(ip->unmapped().v4Value());
    }
  }
  cancel();
  return found;
}

GatewayAddressResult inspect(const Context& context) {
  if (context.done()) return {Kind::unavailable, ""};
  const auto network = lan::readLocalNetwork();
  if (!network) return {Kind::noUsableInterface, ""};
  const auto chosen = selectInterface(network->primary, network->physical, network->routed, network->serviceOrder);
  if (!chosen || if_nametoindex(chosen->c_str()) == 0) return {Kind::noUsableInterface, ""};
  const std::string& gateway = network->gateway.at(*chosen);
  const Reply reply = queryExternalAddress(context, *chosen, gateway);
  // Cancellation can surface as a timeout, which would otherwise start the UPnP attempt below.
  if (context.done()) return {Kind::unavailable, ""};
  const GatewayAddressResult answer = classify(reply.addressNetworkOrder, reply.error);
  // A router that does not speak NAT-PMP (its port closed, or no answer) may speak UPnP IGD.
  if (answer.kind == Kind::unsupported || reply.error == NATMappingError::timeout) {
    if (const auto upnp = upnpExternalAddress(context, *chosen, gateway, kUPnPLimit)) {
      return classify(*upnp, NATMappingError::none);
    }
    if (context.done()) return {Kind::unavailable, ""};
  }
  // Without a UPnP address the NAT-PMP verdict stands: unsupported after a closed port,
  // unavailable after a timeout.
  return answer;
}

}  // namespace tavlin::connect::GatewayAddress
