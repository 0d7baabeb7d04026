// The router errors that callers recognise anywhere in a chain of wrapped errors. Their texts
// are English only; the controller turns the ones it knows into the user's own messages.
#pragma once

#include "base/error.h"

namespace tavlin::router {

// No automatic mapping is possible: continue without one, or show manual forwarding.
extern const Error ErrAutomaticUnavailable;
// External port 443 is held by something else.
extern const Error ErrPortReserved;
// The router's WAN address is private, shared or reserved.
extern const Error ErrNoPublicIPv4;
// Renewal after expiry or after Close.
extern const Error ErrLeaseExpired;
// The mapping on the router is no longer the lease's.
extern const Error ErrLeaseOwnershipChanged;
// No NAT-PMP answer at all.
extern const Error ErrNoNATPMPResponse;

// "<sentinel>: <cause>", both recognisable in the chain.
Error under(const Error& sentinel, const Error& cause);

}  // namespace tavlin::router
