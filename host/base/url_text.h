// Percent-encoding of URL text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlin {

// The decoded bytes, or none when a "%" starts no valid escape.
std::optional<std::string> percentDecode(std::string_view text);

// Every byte outside `keep` as "%" and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char));

// RFC 3986 unreserved: letters, digits, "-", ".", "_" and "~".
bool isUnreserved(unsigned char c);

}  // namespace tavlin
