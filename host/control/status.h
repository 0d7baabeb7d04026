// The progress record of the direct connection, as the backend keeps it and the page shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavlin::control {

// The port-forwarding rule the user adds by hand when the router cannot be set up automatically.
struct ManualForward {
  std::string LANIP;
  uint16_t ExternalPort = 0;
  uint16_t InternalPort = 0;
  std::string Protocol;
  bool operator==(const ManualForward&) const = default;
};

struct Status {
  std::string Phase;    // "idle", "starting", "ready", "stopping" or "error"
  std::string Message;  // Korean; localised on output
  std::string Address;  // "https://" + host when ready
  std::string RouterURL;
  std::optional<control::ManualForward> ManualForward;
  bool CanReportUnreachable = false;
  bool operator==(const Status&) const = default;
};

}  // namespace tavlin::control
