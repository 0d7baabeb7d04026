// The public address of the LAN as a STUN server sees it (RFC 5389 Binding), asked from the
// LAN address and interface so that the answer describes that LAN even behind a VPN.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "router/home.h"
#include "router/udp.h"

namespace tavlin::router {

inline constexpr size_t kStunTransactionIdLength = 12;

// The 20-byte Binding request with `transactionId`.
std::string bindingRequest(std::string_view transactionId);

// The public IPv4 address that a Binding success answer to `transactionId` carries, or none
// when the datagram is anything else (see the checks in the source).
std::optional<address::IP> bindingAddress(std::string_view datagram, std::string_view transactionId);

// One Binding transaction with `server` (waits of 500 ms, then 1000 ms).
Result<address::IP> stunBinding(const Context& context, const address::IP& lan, const Nic& nic, const UdpEndpoint& server);

}  // namespace tavlin::router
