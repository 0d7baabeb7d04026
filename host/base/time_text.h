// Timestamps as protocols write them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavlin {

// An RFC 3339 date-time ("2027-01-10T09:00:00.5+09:00", "…Z"), as the instant it names; the
// offset is applied, fractions of a second are kept to the nanosecond. Anything else, a leap
// second or an impossible date included, is none.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace tavlin
