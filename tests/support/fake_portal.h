// A private session bus (dbus-daemon with a configuration of its own, so that nothing of the
// system is activated on it) with a desktop portal on it: Debian's xdg-desktop-portal with the
// fake dialog of tests/fixtures/fake_portal.py as its file chooser, or a stand-in portal for
// behaviours that the current xdg-desktop-portal never shows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_dir.h"

namespace tavlin::testing {

enum class PortalKind {
  xdg,                // xdg-desktop-portal with the fake dialog
  xdgWithoutChooser,  // xdg-desktop-portal with no file chooser backend for this desktop
  standIn,            // the stand-in portal of fake_portal.py
  none,               // the bus alone
};

struct PortalBehaviour {
  std::string mode = "pick";  // pick, cancel, fail, silent, spoof; moved (stand-in only)
  std::string uri;            // the folder a pick answers
  PortalKind kind = PortalKind::xdg;
  int version = 3;            // the stand-in's FileChooser version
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
  // The calls the dialog or the stand-in received, one JSON text each.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<HostProcess> daemon_;
  std::unique_ptr<HostProcess> dialog_;
  std::unique_ptr<HostProcess> portal_;
  bool ready_ = false;
};

}  // namespace tavlin::testing
