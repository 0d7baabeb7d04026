#include "fake_portal.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavlin::testing {

FakePortal::FakePortal(const PortalBehaviour& behaviour) {
  const std::string socket = dir_.path() + "/bus";
  address_ = "unix:path=" + socket;
  const std::string config = dir_.path() + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>"
                        << address_
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  daemon_ = std::make_unique<HostProcess>("/usr/bin/dbus-daemon",
                                          HostOptions{.args = {"--nofork", "--nosyslog", "--config-file=" + config}});
  struct stat st;
  for (int i = 0; i < 500 && ::stat(socket.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!behaviour.portal) {
    ready_ = ::stat(socket.c_str(), &st) == 0;
    return;
  }
  portal_ = std::make_unique<HostProcess>(
      "/usr/bin/python3", HostOptions{.args = {std::string(TAVLIN_FIXTURES) + "/fake_portal.py"},
                                      .env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                              {"FAKE_PORTAL_MODE", behaviour.mode},
                                              {"FAKE_PORTAL_URI", behaviour.uri},
                                              {"FAKE_PORTAL_VERSION", std::to_string(behaviour.version)},
                                              {"FAKE_PORTAL_RECORD", dir_.path() + "/calls"}}});
  ready_ = portal_->firstLine(std::chrono::seconds(20)) == "ready";
}

FakePortal::~FakePortal() {
  portal_.reset();
  daemon_.reset();
}

std::vector<std::string> FakePortal::calls() const {
  std::vector<std::string> out;
  std::istringstream lines(readFileText(dir_.path() + "/calls"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace tavlin::testing
