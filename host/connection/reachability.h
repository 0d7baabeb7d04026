// Whether the public address still leads here: the requested host checked against the public
// IPv4 (an IP literal must be it, a DNS name must point only at it), and the periodic recheck of
// the route, the public address and the lease while a connection runs.
#pragma once

#include <optional>
#include <string>

#include "address/ip.h"
#include "connection/operations.h"

namespace tavlin::connection {

inline constexpr auto kDnsLimit = std::chrono::seconds(8);
inline constexpr auto kRecheckDiscoveryLimit = std::chrono::seconds(5);

// The IPv4 address that `host` names, when it may serve as this network's public address
// (`known`, when one was found). A name is looked up as an absolute name.
Result<std::optional<address::IP>> publicTarget(const Context& context, const Operations& ops, const std::string& host,
                                                const std::optional<address::IP>& known);

// The route, the public address and the lease are still those of `record`, and its host still
// names that address.
Error recheck(const Context& context, const Operations& ops, const Record& record);

}  // namespace tavlin::connection
