// The router's UPnP device description: which WAN connection service it offers and where its
// control URL is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "address/ip.h"
#include "base/error.h"

namespace tavlin::router {

inline constexpr const char* kWANIPConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr const char* kWANIPConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* kWANPPPConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

struct ControlEndpoint {
  std::string serviceType;
  std::string controlURL;  // absolute, a gateway URL
};

// The endpoint a description fetched from `location` offers: the first service type of
// WANIPConnection:2, WANIPConnection:1, WANPPPConnection:1 found (depth first) with a control
// URL that resolves to the gateway.
Result<ControlEndpoint> controlEndpoint(std::string_view description, const std::string& location,
                                        const address::IP& gateway);

}  // namespace tavlin::router
