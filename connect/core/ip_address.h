// IP literals as the app classifies them: loopback, private management ranges, carrier-grade
// NAT and public addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavlin::connect {

class IPAddress {
 public:
  // Only canonical dotted decimal counts as IPv4 ("010.1.2.3" and "127.1" do not); IPv6 as
  // inet_pton reads it (no zone).
  static std::optional<IPAddress> parse(std::string_view text);

  bool isV4() const { return v4_; }
  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::basic_string_view<uint8_t> bytes() const { return {bytes_.data(), v4_ ? 4u : 16u}; }

  bool isLoopback() const;
  bool isPrivateManagementIP() const;  // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7
  bool isCarrierGradeNAT() const;      // 100.64/10
  bool isPublic() const;

  bool operator==(const IPAddress&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool v4_ = false;
};

}  // namespace tavlin::connect
