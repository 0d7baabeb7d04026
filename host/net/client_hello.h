// Reading the two ClientHello extensions the certificate choice depends on (RFC 6066 server
// name, RFC 7301 ALPN), from the raw extension bytes a TLS library hands over. Malformed
// extensions give none; nothing is read past the bytes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tavlin::net {

// The host name of a server_name extension (its first entry of type host_name).
std::optional<std::string_view> parseServerName(std::string_view extension);
// The protocol names of an application_layer_protocol_negotiation extension, at most `limit`.
std::optional<std::vector<std::string_view>> parseAlpn(std::string_view extension, size_t limit = 32);

}  // namespace tavlin::net
