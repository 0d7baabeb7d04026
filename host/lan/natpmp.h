// NAT-PMP (RFC 6886): the wire format and the external-address request, with the retries the
// RFC asks for. The app asks its router's public address through it; port mappings build on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tavlin::lan::natpmp {

inline constexpr uint16_t kPort = 5351;

struct ExternalAddressAnswer {
  uint16_t result = 0;                 // 0 success; 1 unsupported version, 2 refused, 3 network
                                       // failure, 4 out of resources, 5 unsupported opcode
  uint32_t epoch = 0;                  // seconds since the router's mapping table started
  uint32_t addressNetworkOrder = 0;    // with result 0
};

// The request: version 0, opcode 0.
std::string_view externalAddressRequest();

// An answer to that request, or none when the bytes are not one (too short, another version
// or opcode, a success without its address).
std::optional<ExternalAddressAnswer> parseExternalAddressAnswer(std::string_view bytes);

struct Outcome {
  enum class Kind {
    answered,    // `answer` holds the router's answer (its result may be an error)
    portClosed,  // the router's NAT-PMP port is closed (ICMP port unreachable)
    timedOut,    // no answer within the limit, or the context ended
    failed,      // the socket could not be used
  };
  Kind kind = Kind::failed;
  ExternalAddressAnswer answer;
};

// One external-address request to `gateway` out of `interfaceName`, sent again after 250 ms,
// then doubling, until `limit`. A success whose address is 0 (a router still waiting for its
// own WAN address) does not count. An ended context ends the wait at once.
Outcome queryExternalAddress(const Context& context, const std::string& interfaceName, const std::string& gateway,
                             std::chrono::milliseconds limit, uint16_t port = kPort);

}  // namespace tavlin::lan::natpmp
