/*
 * Wraps a successful `address::IP` parse and passes a failure on as nullopt.
 */
#include "ip_address.h"

namespace tavlin::connect {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  auto ip = address::IP::parse(text);
  if (!ip) return std::nullopt;
  return IPAddress(std::move(*ip));
}

}  // namespace tavlin::connect
