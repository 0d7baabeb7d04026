// The error that carries the LAN route of this computer, for the manual-forwarding
// guide that a router failure ends with.
#pragma once

#include <string>

#include "base/error.h"
#include "lan/route.h"

namespace tavlin::connection {

// An error for which a manual port-forwarding guide helps: it remembers the route at the time.
class RouterSetupError final : public ErrorValue {
 public:
  RouterSetupError(lan::Route route, std::string message) : route_(std::move(route)), message_(std::move(message)) {}
  std::string message() const override { return message_; }
  const lan::Route& route() const { return route_; }

 private:
  lan::Route route_;
  std::string message_;
};

inline Error routerSetupError(lan::Route route, std::string message) {
  return makeError<RouterSetupError>(std::move(route), std::move(message));
}

}  // namespace tavlin::connection
