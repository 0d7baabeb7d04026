// IP literals as the app classifies them: loopback, private management ranges, carrier-grade
// NAT and public addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "address/ip.h"

namespace tavlin::connect {

class IPAddress {
 public:
  // Only canonical dotted decimal counts as IPv4 ("010.1.2.3" and "127.1" do not); IPv6 as
  // inet_pton reads it (no zone).
  static std::optional<IPAddress> parse(std::string_view text);

  bool isV4() const { return ip_.is4(); }
  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::basic_string_view<uint8_t> bytes() const { return ip_.bytes(); }

  bool isLoopback() const { return ip_.isLoopback(); }
  // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7
  bool isPrivateManagementIP() const { return ip_.isPrivate() || ip_.isSharedNAT(); }
  bool isCarrierGradeNAT() const { return ip_.isSharedNAT(); }
  bool isPublic() const { return ip_.isPublic(); }

  bool operator==(const IPAddress&) const = default;

 private:
  explicit IPAddress(address::IP ip) : ip_(std::move(ip)) {}
  address::IP ip_;
};

}  // namespace tavlin::connect
