// The UDP sockets of the router exchanges: from the LAN address, out of the LAN interface,
// waiting on the socket and on the caller's context at once so that a stop ends a wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "address/ip.h"
#include "base/context.h"
#include "base/unique_fd.h"

namespace tavlin::router {

struct UdpEndpoint {
  address::IP ip;
  uint16_t port = 0;
};

// A socket bound to `local` (any port); sent out of `interfaceName` when one is given (see
// lan::bindToInterface); connected to `peer` when one is given, so only its answers arrive.
Result<UniqueFd> openUdp(const address::IP& local, const std::string& interfaceName,
                         const std::optional<UdpEndpoint>& peer);

enum class Wait { readable, timedOut, ended };
// Until `fd` has a datagram (or an error) to read, `limit` passes, or the context ends.
Wait waitReadable(const Context& context, int fd, std::chrono::steady_clock::time_point limit);

}  // namespace tavlin::router
