/*
 * Parses addresses into network-order bytes plus a family flag and answers questions about them by
 * comparing leading bits. IPv4 uses the first four bytes and leaves the rest zero, which the
 * defaulted equality relies on. The range checks build on each other: isGlobalUnicast() combines
 * the simple ones, and isPublic() narrows it further with a table of prefixes. An IPv4-mapped IPv6
 * address is treated as IPv6 until unmapped() is called.
 */
#include "address/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tavlin::address {
namespace {

Prefix prefix(std::string_view text, int bits) { return Prefix{*IP::parse(text), bits}; }

// Ranges set aside for special purposes (IANA's registries): a certificate authority will not
// vouch for them and no phone reaches them over the internet.
const Prefix* specialPurpose(size_t& count) {
  static const Prefix table[] = {
      prefix("0.0.0.0", 8),       prefix("192.0.0.0", 24),   prefix("192.0.2.0", 24),    prefix("192.88.99.0", 24),
      prefix("198.18.0.0", 15),   prefix("198.51.100.0", 24), prefix("203.0.113.0", 24), prefix("240.0.0.0", 4),
      prefix("2001::", 23),       prefix("2001:db8::", 32),  prefix("2002::", 16),       prefix("3fff::", 20),
  };
  count = std::size(table);
  return table;
}

}  // namespace

std::optional<IP> IP::parse(std::string_view text, ParseOptions options) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  IP out;
  const size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    if (!options.allowZone || percent + 1 == text.size()) return std::nullopt;
    out.zone_ = std::string(text.substr(percent + 1));
    text = text.substr(0, percent);
  }
  const std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    if (!out.zone_.empty()) return std::nullopt;  // a zone belongs to IPv6 only
    std::memcpy(out.bytes_.data(), &a4, 4);
    out.is4_ = true;
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.bytes_.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

IP IP::v4(uint32_t hostOrder) {
  IP out;
  out.is4_ = true;
  for (int i = 0; i < 4; ++i) out.bytes_[i] = static_cast<uint8_t>(hostOrder >> (24 - 8 * i));
  return out;
}

bool IP::isV4Mapped() const {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !is4_ && std::memcmp(bytes_.data(), mapped, 12) == 0;
}

IP IP::unmapped() const {
  if (!isV4Mapped()) return *this;
  // Starting from an empty IP drops any zone and keeps the unused bytes zero, so the result equals
  // the same address parsed as IPv4.
  IP out;
  out.is4_ = true;
  std::memcpy(out.bytes_.data(), bytes_.data() + 12, 4);
  return out;
}

uint32_t IP::v4Value() const {
  return uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 | bytes_[3];
}

std::string IP::text() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(is4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string out(buf);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool IP::isUnspecified() const {
  const auto b = bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IP::isLoopback() const {
  if (is4_) return bytes_[0] == 127;
  return std::all_of(bytes_.begin(), bytes_.end() - 1, [](uint8_t x) { return x == 0; }) && bytes_[15] == 1;
}

bool IP::isMulticast() const { return is4_ ? (bytes_[0] & 0xf0) == 0xe0 : bytes_[0] == 0xff; }

bool IP::isLinkLocalUnicast() const {
  return is4_ ? bytes_[0] == 169 && bytes_[1] == 254 : bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::isBroadcast() const { return is4_ && v4Value() == 0xffffffff; }

bool IP::isPrivate() const {
  if (!is4_) return (bytes_[0] & 0xfe) == 0xfc;
  // The mask 0xf0 keeps 16 to 31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) || (bytes_[0] == 192 && bytes_[1] == 168);
}

// The top two bits of the second byte have to be 01, which means 64 to 127.
bool IP::isSharedNAT() const { return is4_ && bytes_[0] == 100 && (bytes_[1] & 0xc0) == 64; }

bool IP::isGlobalUnicast() const {
  return !isUnspecified() && !isLoopback() && !isMulticast() && !isLinkLocalUnicast() && !isBroadcast();
}

bool IP::isPublic() const {
  if (!isGlobalUnicast() || isPrivate() || isSharedNAT()) return false;
  if (!is4_ && (bytes_[0] & 0xe0) != 0x20) return false;
  size_t count = 0;
  const Prefix* table = specialPurpose(count);
  return std::none_of(table, table + count, [&](const Prefix& p) { return p.contains(*this); });
}

bool Prefix::contains(const IP& ip) const {
  if (ip.is4() != base.is4()) return false;
  const auto a = ip.bytes();
  const auto b = base.bytes();
  // Compares bit by bit from the top. For /10, bits 8 and 9 are tested in the second byte with
  // masks 0x80 and 0x40; /0 matches the whole family. `bits` must not exceed the address length.
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace tavlin::address
