// The error of server verification: one case, no payload, in a fixed order.
#pragma once

#include <string>

#include "base/error.h"
#include "connect_l10n.h"

namespace tavlin::connect {

enum class ConnectionError {
  invalidAddress,
  httpsRequired,
  nonPublicAddress,
  tunnelAddress,
  dnsUnavailable,
  missingCredentials,
  authenticationFailed,
  redirect,
  invalidResponse,
  incompatibleServer,
  timedOut,
  certificateError,
  unreachable,
  rejected,
};

// The case's text in `language`.
std::string description(ConnectionError error, ConnectLanguage language);

// The case as an error value, recognisable with connectionError(); its text is the description
// in the language that is current when it is made.
Error makeError(ConnectionError error);
Error makeError(ConnectionError error, ConnectLanguage language);

// The case carried anywhere in `err`'s chain, if any.
std::optional<ConnectionError> connectionError(const Error& err);

}  // namespace tavlin::connect
