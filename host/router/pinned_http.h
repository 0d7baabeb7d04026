// Everything the host says to the router over HTTP (description documents and control calls)
// goes to the gateway found on the LAN and nowhere else: each URL is checked to be the
// gateway's, and the LAN is checked to be the one the exchange started on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "router/home.h"

namespace tavlin::router {

inline constexpr size_t kMaxRouterBody = 262144;
inline constexpr size_t kMaxRouterHead = 32768;

// An http or https URL without user information or fragment whose host is the gateway written
// exactly in dotted form, with a port (if any) of 1 to 65535.
bool isGatewayURL(std::string_view url, const address::IP& gateway);

// `reference` resolved against `base` (RFC 3986), or none when either does not parse.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// One request from the LAN address: connect within 2 s, head within 2 s, all within 3 s, no
// proxy, no redirects followed, no kept connection; body cut after 256 KiB.
Result<net::ClientResponse> pinnedFetch(const Context& context, const Home& home, const net::ClientRequest& request);

}  // namespace tavlin::router
