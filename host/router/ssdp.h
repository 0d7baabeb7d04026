// Finding the router's UPnP description documents (SSDP M-SEARCH), asked out of the LAN
// interface only and believed only from the gateway itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/home.h"

namespace tavlin::router {

inline constexpr size_t kSsdpBuffer = 8192;
inline constexpr size_t kMaxLocations = 4;

// The one search datagram for `searchTarget`.
std::string searchRequest(std::string_view searchTarget);

// The Location of an SSDP answer: a 200 response whose Location header is a gateway URL.
std::optional<std::string> answerLocation(std::string_view datagram, const address::IP& gateway);

// Up to four description URLs from the gateway, in arrival order, within 1.5 s.
Result<std::vector<std::string>> locations(const Context& context, const Home& home, uint16_t port = 1900);

}  // namespace tavlin::router
