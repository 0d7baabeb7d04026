// Waiting on one socket the way every blocking exchange here does: until it is ready, the
// context ends (a stop wakes the poll at once) or a deadline passes.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"

namespace tavlin::net {

// Success once `fd` reports one of `events`; the context's error when it ends first; "<what>:
// timed out" at `deadline`.
Error waitForSocket(const Context& context, int fd, short events, std::chrono::steady_clock::time_point deadline,
                    std::string_view what);

}  // namespace tavlin::net
