// Feeds arbitrary bytes as an SSDP answer. Nothing may crash, and a location that comes out
// names the gateway.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "router/pinned_http.h"
#include "router/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto gateway = *tavlin::address::IP::parse("192.168.1.1");
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  if (const auto location = tavlin::router::answerLocation(datagram, gateway)) {
    if (!tavlin::router::isGatewayURL(*location, gateway)) std::abort();
  }
  return 0;
}
