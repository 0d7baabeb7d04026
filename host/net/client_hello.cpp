/*
 * Walks the length-prefixed lists inside two TLS extensions, checking each length against the
 * bytes left before using it, and returns views into the caller's bytes, which must outlive the
 * result.
 */
#include "net/client_hello.h"

#include <cstdint>

#include "base/big_endian.h"

namespace tavlin::net {
using big_endian::be16;

std::optional<std::string_view> parseServerName(std::string_view e) {
  if (e.size() < 2 || be16(e, 0) != e.size() - 2) return std::nullopt;
  for (size_t at = 2; at < e.size();) {
    if (e.size() - at < 3) return std::nullopt;
    const uint8_t type = uint8_t(e[at]);
    const size_t length = be16(e, at + 1);
    at += 3;
    if (length > e.size() - at) return std::nullopt;
    // The first host_name entry decides; entries behind it are not examined.
    if (type == 0) return length == 0 ? std::nullopt : std::optional(e.substr(at, length));
    at += length;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> parseAlpn(std::string_view e, size_t limit) {
  if (e.size() < 2 || be16(e, 0) != e.size() - 2) return std::nullopt;
  std::vector<std::string_view> names;
  for (size_t at = 2; at < e.size();) {
    const size_t length = uint8_t(e[at]);
    ++at;
    // The limit is tested before adding: with 32, a 33rd name fails the whole list.
    if (length == 0 || length > e.size() - at || names.size() == limit) return std::nullopt;
    names.push_back(e.substr(at, length));
    at += length;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace tavlin::net
