// Feeds arbitrary bytes as a STUN Binding answer. Nothing may crash or read past the
// datagram, and an address that comes out is public.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "router/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  // The transaction of the answer's own bytes 8-19, so that the attribute walk is reached.
  const std::string_view id = size >= 20 ? datagram.substr(8, 12) : std::string_view("ABCDEFGHIJKL");
  if (const auto address = tavlin::router::bindingAddress(datagram, id)) {
    if (!tavlin::router::publicIPv4(*address)) std::abort();
  }
  return 0;
}
