// The host process between start and exit: the private state directory, the single-instance
// lock, the loopback control listener with its bearer token, the hand-over of the control URL
// and the orderly shutdown.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin {

struct Session {
  std::string Address;  // "127.0.0.1:<port>"
  std::string Token;    // 32 random bytes, unpadded URL-safe base64
};

// The control URL of a valid session: loopback address with a non-zero port and a token of
// exactly 32 bytes.
Result<std::string> sessionURL(const Session& session);

// The user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> userConfigDir();

// Runs the host until a signal, the quit request or a server failure. A second instance hands
// over the running host's URL instead.
Error runHost(const std::string& configDir, bool noBrowser);

}  // namespace tavlin
