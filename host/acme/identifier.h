// What a certificate is for: a DNS name or an IP address (RFC 8738).
#pragma once

#include <string>

#include "base/json.h"

namespace tavlin::acme {

struct Identifier {
  std::string type;   // "dns" or "ip"
  std::string value;  // lower-case name, or the address in its canonical text
  bool operator==(const Identifier&) const = default;
};

// "ip" for an IP address text, else "dns".
Identifier identifierFor(const std::string& name);
Json toJson(const Identifier& id);
// The server name a validation sends: the name itself, or for an address its reverse-DNS name
// (RFC 8738 §6), "4.3.2.1.in-addr.arpa" or the nibbles under "ip6.arpa".
std::string validationServerName(const Identifier& id);

}  // namespace tavlin::acme
