// Validation of the host the user asks the public address to be served under.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlin::hostctl {

// Empty means automatic detection; otherwise a public IPv4 literal or a DNS name, lower-cased
// and without a trailing dot.
Result<std::string> checkedHost(std::string_view host);

}  // namespace tavlin::hostctl
