/*
 * Asks the LAN for UPnP gateways by multicast and collects the description URLs that the chosen
 * gateway sends back. locations sends a searchRequest for four search targets on one socket, then
 * reads answers until its deadline, its limit of URLs or the end of the context. A datagram has to
 * come from the gateway's address before answerLocation parses it, and the URL inside has to point
 * at the gateway too. Other datagrams are dropped without ending the search.
 */
#include "router/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <cerrno>

#include "router/pinned_http.h"
#include "router/udp.h"

namespace tavlin::router {
namespace {

constexpr const char* kMulticastGroup = "239.255.255.250";
// A router may answer several of these with the same description URL, which is why locations drops
// duplicates.
constexpr const char* kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

}  // namespace

// The quotes around ssdp:discover belong to the header value. MX: 1 asks devices to answer within
// one second, which fits inside the 1.5 s that locations waits.
std::string searchRequest(std::string_view searchTarget) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
         std::string(searchTarget) + "\r\n\r\n";
}

std::optional<std::string> answerLocation(std::string_view datagram, const address::IP& gateway) {
  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  parser.eager(true);
  parser.skip(true);  // an SSDP answer has no body, whatever its headers say
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(datagram.data(), datagram.size()), ec);
  // A datagram cut before the blank line that closes the head is refused, even if its Location
  // line looks whole.
  if (ec || !parser.is_header_done()) return std::nullopt;
  const auto& head = parser.get();
  if (head.result_int() != 200) return std::nullopt;
  const auto location = head.find(http::field::location);
  if (location == head.end()) return std::nullopt;
  const std::string url(location->value());
  if (!isGatewayURL(url, gateway)) return std::nullopt;
  return url;
}

Result<std::vector<std::string>> locations(const Context& context, const Home& home, uint16_t port) {
  // Left unconnected: answers come from the router's own address, not from the multicast group the
  // requests go to, and a connected socket would drop them.
  auto fd = openUdp(home.lan, "", std::nullopt);
  if (!fd) return fail(newError("cannot bind local router discovery socket"));
  const ip_mreqn through{.imr_multiaddr = {}, .imr_address = {}, .imr_ifindex = home.nic.index};
  if (::setsockopt(fd->get(), IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) != 0) {
    return fail(newError("cannot select LAN for discovery"));
  }
  // A TTL of 1 keeps the search on the local link, since routers do not forward it.
  const unsigned char ttl = 1;
  if (::setsockopt(fd->get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return fail(newError("cannot limit local discovery distance"));
  }
  // The clock starts before the sends, so they count towards the 1.5 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(port);
  inet_pton(AF_INET, kMulticastGroup, &group.sin_addr);
  for (const char* target : kSearchTargets) {
    const std::string request = searchRequest(target);
    if (::sendto(fd->get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
      return fail(newError("cannot send local gateway discovery"));
    }
  }
  std::vector<std::string> found;
  // Kept in network order to compare directly with s_addr below.
  const uint32_t gatewayNetworkOrder = htonl(home.gateway.unmapped().v4Value());
  // Ends early only at four distinct URLs or a stop; a gateway with a single URL is waited on for
  // the full 1.5 s.
  while (found.size() < kMaxLocations && waitReadable(context, fd->get(), deadline) == Wait::readable) {
    char buffer[kSsdpBuffer];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length, so one larger than the buffer
    // shows up as n at or above its size.
    const ssize_t n = ::recvfrom(fd->get(), buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    // An answer that fills the buffer may have been cut: it is not read at all.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != gatewayNetworkOrder || static_cast<size_t>(n) >= sizeof buffer) {
      continue;
    }
    auto location = answerLocation(std::string_view(buffer, static_cast<size_t>(n)), home.gateway);
    if (location && std::find(found.begin(), found.end(), *location) == found.end()) found.push_back(std::move(*location));
  }
  // A stop wins over URLs already found.
  if (context.done()) return fail(context.err());
  if (found.empty()) return fail(newError("no UPnP IGD response from the selected gateway"));
  return found;
}

}  // namespace tavlin::router
