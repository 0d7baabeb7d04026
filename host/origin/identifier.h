// The public identity an origin may serve: a public IPv4 or IPv6 literal, or a DNS name that
// the public internet can resolve.
#pragma once

#include <string>
#include <string_view>

namespace tavlin::origin {

// One trailing "." removed, lower-cased: the form in which names are compared and stored.
std::string normalizeName(std::string_view name);

// Whether `name` (already normalised) may be served publicly.
bool validIdentifier(std::string_view name);

}  // namespace tavlin::origin
