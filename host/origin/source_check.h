// Whether the music source is a Navidrome that demands authentication. No public address is
// ever set up for a server that anyone could use without an account.
#pragma once

#include "base/context.h"
#include "net/transport.h"

namespace tavlin::origin {

// Checks the Navidrome reached through `transport` (nullptr: the default transport to
// 127.0.0.1:4533).
Error CheckSource(const Context& context, net::Transport* transport);

// The same through the default transport.
Error CheckLocal(const Context& context);

}  // namespace tavlin::origin
