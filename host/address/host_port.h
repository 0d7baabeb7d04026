// "host:port" texts and port numbers, read one way everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::address {

// A port written in decimal digits, leading zeros allowed, at most 65535 (0 included; callers
// that need a real port refuse it). Whoever keeps it keeps the number, not the text.
std::optional<uint16_t> parsePort(std::string_view text);

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written
};

// "host:port" or "[host]:port" (the brackets required around a host with a colon), as Go's
// net.SplitHostPort reads it.
std::optional<HostPort> splitHostPort(std::string_view text);

// The inverse: brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace tavlin::address
