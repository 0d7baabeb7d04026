// The certificate of one Navidrome launch: made fresh, trusted only by the host's own transport.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin::library {

// Writes "key.pem" (SEC 1 EC key) and "cert.pem" (self-signed for 127.0.0.1) into the session
// directory, both mode 0600, and returns the certificate: the one root the transport trusts.
// Its subject and issuer are "CN=127.0.0.1".
Result<std::string> makeTLS(const std::string& sessionDir);

}  // namespace tavlin::library
