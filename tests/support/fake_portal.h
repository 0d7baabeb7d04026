// A private session bus (dbus-daemon with a configuration of its own, so that nothing of the
// system is activated on it) with the fake desktop portal of tests/fixtures on it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_dir.h"

namespace tavlin::testing {

struct PortalBehaviour {
  std::string mode = "pick";  // pick, cancel, fail, silent, spoof, moved
  std::string uri;            // the folder a pick answers
  int version = 3;
  bool portal = true;         // false: the bus runs without a portal on it
};

class FakePortal {
 public:
  explicit FakePortal(const PortalBehaviour& behaviour);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  bool ready() const { return ready_; }
  // The calls the portal received, one JSON text each.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<HostProcess> daemon_;
  std::unique_ptr<HostProcess> portal_;
  bool ready_ = false;
};

}  // namespace tavlin::testing
