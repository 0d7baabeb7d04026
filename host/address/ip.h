// IP addresses and the facts about them that both programs decide on: loopback, private,
// shared (carrier-grade NAT), link-local, multicast, global unicast and public. Each caller
// keeps its own rule as a small combination of these facts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::address {

struct ParseOptions {
  bool allowZone = false;  // "fe80::1%eth0"
};

class IP {
 public:
  // Dotted decimal IPv4 (four parts, no leading zeros) or IPv6 text as inet_pton reads it,
  // with a zone only when allowed. The whole text counts: nothing may hide behind a NUL.
  static std::optional<IP> parse(std::string_view text, ParseOptions options = {});
  static IP v4(uint32_t hostOrder);

  bool is4() const { return is4_; }
  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else the address itself.
  IP unmapped() const;
  bool isV4Mapped() const;
  // IPv4 only: the address as a number (host byte order).
  uint32_t v4Value() const;
  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::basic_string_view<uint8_t> bytes() const { return {bytes_.data(), is4_ ? 4u : 16u}; }
  const std::string& zone() const { return zone_; }
  // The canonical text (inet_ntop), with "%zone" when there is one.
  std::string text() const;

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool isBroadcast() const;         // 255.255.255.255
  bool isPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isSharedNAT() const;         // 100.64/10, carrier-grade NAT
  // Neither unspecified, loopback, multicast, link-local nor broadcast (private ranges count).
  bool isGlobalUnicast() const;
  // Reachable from the whole internet: global unicast, not private, not shared, in none of the
  // special-purpose ranges (documentation, benchmarking, relays, ...), IPv6 within 2000::/3.
  bool isPublic() const;

  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
  std::string zone_;
};

// An address range such as 100.64.0.0/10.
struct Prefix {
  IP base;
  int bits = 0;
  bool contains(const IP& ip) const;
};

}  // namespace tavlin::address
