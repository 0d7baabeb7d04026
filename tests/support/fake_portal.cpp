/*
 * Builds a private D-Bus session bus in a temporary directory and starts the processes that the
 * chosen kind needs on it. The constructor works in dependency order: bus, then the dialog backend
 * if there is one, then the portal, and each later process gets the bus through address_ in its
 * environment. ready_ is set only by the last step of the chosen path, so an early return leaves
 * it false. The helper script is told where to record what it receives, and calls() reads that
 * file back.
 */
#include "fake_portal.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavlin::testing {
namespace {

const std::string kScript = std::string(TAVLIN_FIXTURES) + "/fake_portal.py";

}  // namespace

FakePortal::FakePortal(const PortalBehaviour& behaviour) {
  namespace fs = std::filesystem;
  const std::string socket = dir_.path() + "/bus";
  address_ = "unix:path=" + socket;
  const std::string config = dir_.path() + "/bus.conf";
  // No service directory is listed, so the daemon has no service files to start anything from. The
  // policy lets a client own whatever name it asks for, which the portal and its backend need.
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
  // Waits up to 5 s (500 rounds of 10 ms) for the socket to appear, because the processes started
  // below connect to it.
  for (int i = 0; i < 500 && ::stat(socket.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (behaviour.kind == PortalKind::none) {
    ready_ = ::stat(socket.c_str(), &st) == 0;
    return;
  }

  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                  {"FAKE_PORTAL_MODE", behaviour.mode},
                                                  {"FAKE_PORTAL_URI", behaviour.uri},
                                                  {"FAKE_PORTAL_VERSION", std::to_string(behaviour.version)},
                                                  {"FAKE_PORTAL_RECORD", dir_.path() + "/calls"}};
  const auto python = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kScript);
    return std::make_unique<HostProcess>("/usr/bin/python3", HostOptions{.args = args, .env = env});
  };
  // On a timeout or an early exit firstLine gives an empty optional, which compares unequal to
  // "ready", so both count as a failed start.
  const auto startedWell = [](HostProcess& process) {
    return process.firstLine(std::chrono::seconds(20)) == "ready";
  };
  if (behaviour.kind == PortalKind::standIn) {
    portal_ = python({"stand-in"});
    ready_ = startedWell(*portal_);
    return;
  }

  // The portal finds the backends of the current desktop in XDG_DESKTOP_PORTAL_DIR.
  const fs::path backends = fs::path(dir_.path()) / "portals";
  fs::create_directories(backends);
  // Without this entry the directory stays empty, and the portal finds no file chooser backend.
  // UseIn has to match the XDG_CURRENT_DESKTOP given to the portal below.
  if (behaviour.kind == PortalKind::xdg) {
    std::ofstream(backends / "tavlintest.portal") << "[portal]\n"
                                                     "DBusName=org.freedesktop.impl.portal.desktop.tavlintest\n"
                                                     "Interfaces=org.freedesktop.impl.portal.FileChooser;\n"
                                                     "UseIn=tavlintest\n";
    dialog_ = python({"dialog"});
    if (!startedWell(*dialog_)) return;
  }
  const fs::path runtime = fs::path(dir_.path()) / "run";
  fs::create_directories(runtime);
  // Replaces whatever mode the umask left with 0700, as a runtime directory must belong to its
  // user alone.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  portal_ = std::make_unique<HostProcess>(
      "/usr/libexec/xdg-desktop-portal",
      HostOptions{.args = {},
                  .env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                          {"XDG_DESKTOP_PORTAL_DIR", backends.string()},
                          {"XDG_CURRENT_DESKTOP", "tavlintest"},
                          {"XDG_RUNTIME_DIR", runtime.string()},
                          {"GIO_USE_VFS", "local"},
                          {"GSETTINGS_BACKEND", "memory"}}});
  // The portal's own output is not read for readiness; a short-lived script run, given the
  // portal's bus name, reports it instead. It is killed and reaped when the constructor returns.
  auto waiter = python({"wait", "org.freedesktop.portal.Desktop"});
  ready_ = startedWell(*waiter);
}

FakePortal::~FakePortal() {
  // Clients go before the bus they are connected to. Each reset kills and reaps its process, so
  // one is gone before the next is touched.
  portal_.reset();
  dialog_.reset();
  daemon_.reset();
}

std::vector<std::string> FakePortal::calls() const {
  std::vector<std::string> out;
  std::istringstream lines(readFileText(dir_.path() + "/calls"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace tavlin::testing
