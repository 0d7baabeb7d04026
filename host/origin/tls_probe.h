// A TLS handshake that proves what a phone would see: the listener's certificate verified for a
// name against trusted roots. No request is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tavlin::origin {

// Connects to `address` ("ip:port") within `connectTimeout`, shakes hands (TLS 1.2 or later)
// naming `name` (an IP name is checked as an address and sent without SNI), and verifies the
// chain against `rootsPem` (none: the system's roots). Ends early when `context` does.
Error verifyTls(const Context& context, std::string_view address, std::string_view name,
                const std::optional<std::string>& rootsPem, std::chrono::milliseconds connectTimeout);

}  // namespace tavlin::origin
