// The LAN route of this computer and the error that carries it, for the manual-forwarding
// guide that a router failure ends with.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin::hostctl {

struct Route {
  std::string LANIP;
  std::string Gateway;
  std::string Interface;
  bool operator==(const Route&) const = default;
};

// An error for which a manual port-forwarding guide helps: it remembers the route at the time.
class RouterSetupError final : public ErrorValue {
 public:
  RouterSetupError(Route route, std::string message) : route_(std::move(route)), message_(std::move(message)) {}
  std::string message() const override { return message_; }
  const Route& route() const { return route_; }

 private:
  Route route_;
  std::string message_;
};

inline Error routerSetupError(Route route, std::string message) {
  return makeError<RouterSetupError>(std::move(route), std::move(message));
}

}  // namespace tavlin::hostctl
