// Big-endian fields of the wire formats the host reads and writes (NAT-PMP, STUN, TLS extensions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlin::big_endian {

// The caller has checked that the bytes are there.
inline uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}
inline uint32_t be32(std::string_view b, size_t at) { return uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }

// Appends the low `bytes` bytes of `value`, most significant first.
inline void put(std::string& out, uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

}  // namespace tavlin::big_endian
