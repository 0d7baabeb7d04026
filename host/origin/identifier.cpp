#include "origin/identifier.h"

#include <algorithm>

#include "address/ip.h"
#include "base/dns_name.h"
#include "base/text.h"

namespace tavlin::origin {
namespace {

// Names that only resolve inside a home, a test bed or an overlay network. The last three are
// the device names of a mesh VPN and the addresses a public tunnelling service hands out.
constexpr const char* kRefusedSuffixes[] = {"local", "localhost", "lan",   "internal", "home.arpa", "test",
                                            "invalid", "onion",   "ts.net", "ngrok-free.app", "ngrok-free.dev"};

// A public address literal; a zone never names a public host.
bool validAddress(std::string_view text) {
  const auto ip = address::IP::parse(text);
  return ip && ip->isPublic();
}

bool looksLikeAddress(std::string_view text) { return address::IP::parse(text, {.allowZone = true}).has_value(); }

}  // namespace

std::string normalizeName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return asciiLower(name);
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
