/*
 * Turns a name into a typed ACME identifier and derives from it the JSON for an order and the
 * server name expected in a validation.
 */
#include "acme/identifier.h"

#include "address/ip.h"

namespace tavlin::acme {

Identifier identifierFor(const std::string& name) {
  if (const auto ip = address::IP::parse(name)) return {"ip", ip->text()};
  return {"dns", name};
}

Json toJson(const Identifier& id) {
  Json j = Json::object();
  j["type"] = id.type;
  j["value"] = id.value;
  return j;
}

std::string validationServerName(const Identifier& id) {
  const auto ip = id.type == "ip" ? address::IP::parse(id.value) : std::nullopt;
  if (!ip) return id.value;
  std::string name;
  const auto bytes = ip->bytes();
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = bytes.size(); i-- > 0;) {
    if (ip->is4()) {
      name += std::to_string(bytes[i]) + ".";
    } else {
      name += std::string{kHex[bytes[i] & 0xf], '.', kHex[bytes[i] >> 4], '.'};
    }
  }
  return name + (ip->is4() ? "in-addr.arpa" : "ip6.arpa");
}

}  // namespace tavlin::acme
