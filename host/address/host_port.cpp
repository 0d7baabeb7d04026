/*
 * Splits, joins and checks address texts by plain scanning; the port stays text until parsePort()
 * turns it into a number.
 */
#include "address/host_port.h"

namespace tavlin::address {

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and a long text cannot wrap round to
    // a valid port.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  // The last colon separates the port: "::1:80" leaves "::1" as host, which is refused below for
  // lacking brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  const std::string h = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::to_string(port);
}

}  // namespace tavlin::address
