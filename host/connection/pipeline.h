// The body of one direct connection, from "starting" until it ends: the music check, the route
// and the public address, the listener and the firewall, the router (an existing forwarding
// rule found by the probe, or a mapping), the certificate, and serving while the network is
// watched. Whatever ends it, what it opened is released in reverse order, each under a time
// limit of its own that a stop does not cut short, and a failed release is never silent.
#pragma once

#include <chrono>
#include <string>

#include "connection/operations.h"

namespace tavlin::connection {

inline constexpr auto kMusicCheckLimit = std::chrono::seconds(30);
inline constexpr auto kFirewallLimit = std::chrono::seconds(120);
inline constexpr auto kMappingLimit = std::chrono::seconds(20);
inline constexpr auto kReadyPoll = std::chrono::seconds(2);
inline constexpr auto kReadyPollWhenReady = std::chrono::seconds(60);
inline constexpr auto kReadyLimit = std::chrono::seconds(1);
inline constexpr auto kCertificateDeadline = std::chrono::seconds(240);
inline constexpr auto kRecheckLimit = std::chrono::seconds(15);
inline constexpr auto kLeaseReleaseLimit = std::chrono::seconds(6);
inline constexpr auto kFirewallReleaseLimit = std::chrono::seconds(120);

// Runs one connection for `host` (empty: the public IPv4 found) until the context ends or the
// connection fails. A cancellation returns the context's error; a failed release turns even
// that into an error that says what to check.
Error run(const Context& context, const std::string& host, const Operations& ops, const Progress& progress);

}  // namespace tavlin::connection
