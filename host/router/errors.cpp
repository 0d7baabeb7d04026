/*
 * Defines the shared error values that callers look for in a chain, and the helper that joins one
 * of them to a concrete cause.
 */
#include "router/errors.h"

namespace tavlin::router {

const Error ErrAutomaticUnavailable = newError("router automatic port configuration is unavailable");
const Error ErrPortReserved = newError("the requested router port is already reserved");
const Error ErrNoPublicIPv4 = newError("router has no public IPv4 address; check for upstream NAT");
const Error ErrLeaseExpired = newError("router lease expired; start a new connection");
const Error ErrLeaseOwnershipChanged = newError("router lease ownership changed");
const Error ErrNoNATPMPResponse = newError("no usable NAT-PMP response from the default router");

// Wraps both errors, so a search finds either; a cause "timeout" under ErrLeaseExpired reads
// "router lease expired; start a new connection: timeout".
Error under(const Error& sentinel, const Error& cause) {
  return wrapAll(sentinel.message() + ": " + cause.message(), {sentinel, cause});
}

}  // namespace tavlin::router
