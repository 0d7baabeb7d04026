// Does the public address already lead to this listener? A TLS ClientHello sent from this
// computer to the public address carries a one-time token as its only ALPN protocol; the
// listener itself, for a few seconds, looks for that token in what arrives and refuses every
// handshake, so no certificate is ever sent. Only the token proves that the connection came
// back to this very listener and not to another device on the network.
#pragma once

#include <chrono>
#include <string>

#include "address/ip.h"
#include "base/context.h"

namespace tavlin::connection {

inline constexpr auto kProbeLimit = std::chrono::seconds(3);
inline constexpr auto kProbeHandshakeLimit = std::chrono::seconds(1);
inline constexpr int kProbeHandshakesAtOnce = 16;

// Probes `target` on port 443 when it is a public IPv4 address; false otherwise.
bool probeExistingRoute(const Context& context, int listener, const address::IP& lan, const std::string& serverName,
                        const address::IP& target);

// Probes `target:port` from `lan`; `listener` must be a TCP listener bound to `lan`. The
// listener stays open and unchanged for the origin afterwards. Never fails: any problem is false.
bool probeRouteAt(const Context& context, int listener, const address::IP& lan, const address::IP& target, uint16_t port,
                  const std::string& serverName);

}  // namespace tavlin::connection
