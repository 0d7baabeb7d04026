#include "origin/identifier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/dns_name.h"

namespace tavlin::origin {
namespace {

// A 16-byte address; IPv4 is held in its IPv4-mapped form with `v4` set.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

struct Prefix {
  const char* text;
  int bits;
};

// Addresses that documentation, benchmarking, shared carrier NAT, relays and other special
// uses hold back; a certificate authority will not vouch for them.
constexpr Prefix kReserved[] = {
    {"0.0.0.0", 8},       {"100.64.0.0", 10},  {"192.0.0.0", 24},   {"192.0.2.0", 24}, {"192.88.99.0", 24},
    {"198.18.0.0", 15},   {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"240.0.0.0", 4},  {"2001::", 23},
    {"2001:db8::", 32},   {"2002::", 16},       {"3fff::", 20},
};

constexpr Prefix kPrivate[] = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"fc00::", 7}};

// Names that only resolve inside a home, a test bed or an overlay network. The last three are
// the device names of a mesh VPN and the addresses a public tunnelling service hands out.
constexpr const char* kRefusedSuffixes[] = {"local", "localhost", "lan",   "internal", "home.arpa", "test",
                                            "invalid", "onion",   "ts.net", "ngrok-free.app", "ngrok-free.dev"};

bool parse(std::string_view text, Address& out) {
  // inet_pton reads up to a NUL: "8.8.8.8\0x" must not pass as 8.8.8.8.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.v4 = true;
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    out.v4 = false;
    std::memcpy(out.bytes.data(), &a6, 16);
    return true;
  }
  return false;
}

bool inPrefix(const Address& a, const Prefix& p) {
  Address base;
  parse(p.text, base);
  if (a.v4 != base.v4) return false;
  const int offset = a.v4 ? 96 : 0;
  const int bits = p.bits + offset;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((a.bytes[byte] & mask) != (base.bytes[byte] & mask)) return false;
  }
  return true;
}

bool isV4Mapped(const Address& a) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !a.v4 && std::memcmp(a.bytes.data(), mapped, 12) == 0;
}

bool globalUnicast(const Address& a) {
  if (a.v4) {
    const uint8_t* b = a.bytes.data() + 12;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return !unspecified && !broadcast && b[0] != 127 && (b[0] & 0xf0) != 0xe0 && !(b[0] == 169 && b[1] == 254);
  }
  const auto& b = a.bytes;
  const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  const bool loopback = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  const bool multicast = b[0] == 0xff;
  const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !unspecified && !loopback && !multicast && !linkLocal;
}

bool validAddress(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return false;  // a zone never names a public host
  Address a;
  if (!parse(text, a)) return false;
  if (isV4Mapped(a) || !globalUnicast(a)) return false;
  for (const Prefix& p : kPrivate) {
    if (inPrefix(a, p)) return false;
  }
  if (!a.v4 && (a.bytes[0] & 0xe0) != 0x20) return false;  // IPv6 must be in 2000::/3
  for (const Prefix& p : kReserved) {
    if (inPrefix(a, p)) return false;
  }
  return true;
}

bool looksLikeAddress(std::string_view text) {
  const std::string_view bare = text.substr(0, text.find('%'));
  Address a;
  return parse(bare, a);
}

}  // namespace

std::string normalizeName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool validIdentifier(std::string_view name) {
  if (looksLikeAddress(name)) return validAddress(name);
  if (name.find('.') == std::string_view::npos || name.size() > 253) return false;
  for (const char* suffix : kRefusedSuffixes) {
    if (hasDomainSuffix(name, suffix)) return false;
  }
  if (!validLabels(name, /*allowUpperCase=*/false)) return false;
  // A top-level label that begins with a digit could be read as part of an address.
  const std::string_view lastLabel = name.substr(name.rfind('.') + 1);
  return lastLabel.front() >= 'a' && lastLabel.front() <= 'z';
}

}  // namespace tavlin::origin
