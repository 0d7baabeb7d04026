/*
 * Turns typed host text into a cleaned name or an error: whitespace is trimmed, the name
 * normalized, an empty result accepted, and forbidden characters or excess length refused before
 * validIdentifier gives the verdict.
 */
#include "hostctl/host_check.h"

#include <algorithm>
#include <cctype>

#include "origin/identifier.h"

namespace tavlin::hostctl {

Result<std::string> checkedHost(std::string_view host) {
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  const std::string cleaned = origin::normalizeName(host);
  if (cleaned.empty()) return cleaned;
  const bool control = std::any_of(cleaned.begin(), cleaned.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // The length is counted after normalizing: 253 bytes pass, 254 are refused.
  if (control || cleaned.find_first_of("@/#?%:[]\\") != std::string::npos || cleaned.size() >= 254) {
    return fail(newError("공인 IPv4 주소 또는 DNS 이름만 입력하세요."));
  }
  if (!origin::validIdentifier(cleaned)) return fail(newError("공인 IPv4 주소 또는 DNS 전용 호스트 이름을 확인하세요."));
  return cleaned;
}

}  // namespace tavlin::hostctl
