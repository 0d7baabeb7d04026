// Parsing of absolute URLs with Boost.URL, with a guard for a fault of the Boost 1.81 parser.
#pragma once

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string_view>

namespace tavlin {

// The URL, or none when `text` is no absolute URL. Boost 1.81 reads a host such as
// "1.2.3.4.5" as the IPv4 address 1.2.3.4 followed by a path ".5"; a path after an authority
// that does not begin with "/" can only come from that, so such a parse is refused.
inline std::optional<boost::urls::url_view> parseAbsoluteURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

}  // namespace tavlin
