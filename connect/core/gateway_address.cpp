#include "gateway_address.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "ip_address.h"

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

// Binds the socket to the interface: SO_BINDTODEVICE where permitted, else IP_UNICAST_IF.
void bindToInterface(int fd, const std::string& name) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) == 0) return;
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return;
  const uint32_t networkOrder = htonl(index);
  ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &networkOrder, sizeof networkOrder);
}

// One rtnetlink dump of `type`, each message handed to `visit`.
template <class Visit>
bool dump(int type, Visit visit) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  struct {
    nlmsghdr header;
    rtgenmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = static_cast<uint16_t>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtgen_family = AF_INET;
  if (::send(fd.get(), &request, sizeof request, 0) < 0) return false;
  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      visit(h);
    }
  }
}

std::string ifName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

}  // namespace

GatewayAddressResult classify(uint32_t addressNetworkOrder, int32_t error) {
  if (error == NATMappingError::portMappingDisabled || error == NATMappingError::portMappingUnsupported ||
      error == NATMappingError::unsupported) {
    return {Kind::unsupported, ""};
  }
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
  std::set<std::string> candidates;
  for (const auto& [service, name] : routed) {
    if (physical.contains(name)) candidates.insert(name);
  }
  if (primary && candidates.contains(*primary)) return primary;
  for (const std::string& service : serviceOrder) {
    if (auto it = routed.find(service); it != routed.end() && candidates.contains(it->second)) return it->second;
  }
  if (candidates.size() == 1) return *candidates.begin();
  return std::nullopt;
}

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
    if (type == 1 && std::filesystem::exists(dir / "device")) network.physical.insert(dir.filename().string());
  }
  if (ec) return std::nullopt;
  return network;
}

Reply queryExternalAddress(const Context& context, const std::string& interfaceName, const std::string& gateway,
                           std::chrono::milliseconds limit, uint16_t port) {
  if (context.done()) return {0, NATMappingError::timeout};
  sockaddr_in router{};
  router.sin_family = AF_INET;
  router.sin_port = htons(port);
  if (inet_pton(AF_INET, gateway.c_str(), &router.sin_addr) != 1) return {0, NATMappingError::unknown};
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {0, NATMappingError::unknown};
  bindToInterface(fd.get(), interfaceName);
  // Connected, so only the router's own answers arrive and a closed port reports back.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&router), sizeof router) != 0) return {0, NATMappingError::unknown};

  static constexpr unsigned char kRequest[2] = {0, 0};  // version 0, opcode 0: external address
  const auto deadline = Clock::now() + limit;
  auto retransmit = Clock::now();
  auto interval = std::chrono::milliseconds(250);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return {0, NATMappingError::timeout};
    if (now >= retransmit) {
      ::send(fd.get(), kRequest, sizeof kRequest, 0);
      retransmit = now + interval;
      interval *= 2;
    }
    const auto wait = std::min(deadline, retransmit) - Clock::now();
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {context.wakeFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(
                                         1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
    if (context.done()) return {0, NATMappingError::timeout};
    if (ready < 0 && errno != EINTR) return {0, NATMappingError::unknown};
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    unsigned char answer[16];
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
    if (n < 0) {
      if (errno == ECONNREFUSED) return {0, NATMappingError::portMappingUnsupported};
      if (errno == EAGAIN || errno == EINTR) continue;
      return {0, NATMappingError::unknown};
    }
    if (n < 8 || answer[0] != 0 || answer[1] != 128) continue;  // not an external-address answer
    const uint16_t result = static_cast<uint16_t>((answer[2] << 8) | answer[3]);
    if (result != 0) return {0, errorForResultCode(result)};
    if (n < 12) continue;
    uint32_t address;
    std::memcpy(&address, answer + 8, 4);
    if (address == 0) continue;  // a router still waiting for its own WAN address
    return {address, NATMappingError::none};
  }
}

GatewayAddressResult inspect(const Context& context) {
  if (context.done()) return {Kind::unavailable, ""};
  const auto network = readLocalNetwork();
  if (!network) return {Kind::noUsableInterface, ""};
  const auto chosen = selectInterface(network->primary, network->physical, network->routed, network->serviceOrder);
  if (!chosen || if_nametoindex(chosen->c_str()) == 0) return {Kind::noUsableInterface, ""};
  const Reply reply = queryExternalAddress(context, *chosen, network->gateway.at(*chosen));
  if (context.done()) return {Kind::unavailable, ""};
  return classify(reply.addressNetworkOrder, reply.error);
}

}  // namespace tavlin::connect::GatewayAddress
