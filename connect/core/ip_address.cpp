#include "ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace tavlin::connect {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  const std::string s(text);
  IPAddress out;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out.bytes_.data(), &a4, 4);
    const uint8_t* b = out.bytes_.data();
    const std::string canonical = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                                  "." + std::to_string(b[3]);
    if (canonical != s) return std::nullopt;
    out.v4_ = true;
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.bytes_.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

bool IPAddress::isLoopback() const {
  if (v4_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddress::isCarrierGradeNAT() const { return v4_ && bytes_[0] == 100 && bytes_[1] >= 64 && bytes_[1] <= 127; }

bool IPAddress::isPrivateManagementIP() const {
  const uint8_t b0 = bytes_[0];
  const uint8_t b1 = bytes_[1];
  if (!v4_) return (b0 & 0xfe) == 0xfc;
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) || isCarrierGradeNAT();
}

bool IPAddress::isPublic() const {
  const uint8_t b0 = bytes_[0];
  const uint8_t b1 = bytes_[1];
  const uint8_t b2 = bytes_[2];
  const uint8_t b3 = bytes_[3];
  if (v4_) {
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;
    if (isCarrierGradeNAT()) return false;
    if (b0 == 169 && b1 == 254) return false;
    if (b0 == 172 && b1 >= 16 && b1 <= 31) return false;
    if (b0 == 192 && b1 == 0 && (b2 == 0 || b2 == 2)) return false;
    if (b0 == 192 && b1 == 88 && b2 == 99) return false;
    if (b0 == 192 && b1 == 168) return false;
    if (b0 == 198 && (b1 == 18 || b1 == 19)) return false;
    if (b0 == 198 && b1 == 51 && b2 == 100) return false;
    if (b0 == 203 && b1 == 0 && b2 == 113) return false;
    return true;
  }
  if (b0 < 0x20 || b0 > 0x3f) return false;
  if (b0 == 0x20 && b1 == 0x01 && b2 < 2) return false;
  if (b0 == 0x20 && b1 == 0x01 && b2 == 0x0d && b3 == 0xb8) return false;
  if (b0 == 0x20 && b1 == 0x02) return false;
  if (b0 == 0x3f && b1 == 0xff && b2 < 0x10) return false;
  return true;
}

}  // namespace tavlin::connect
