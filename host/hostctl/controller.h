// The Controller drives one direct connection at a time: it accepts start, stop and quit from
// the control API, runs each connection as one background task, keeps the status the page shows
// and decides how a connection's end is presented (idle, error, or the manual-forwarding guide).
// Everything that talks to the outside world goes through the operations table.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/event.h"
#include "base/task_group.h"
#include "control/backend.h"
#include "editor/editor.h"
#include "firewall/firewall.h"
#include "hostctl/route.h"
#include "library/manager.h"
#include "router/home.h"

namespace tavlin::hostctl {

// The connection pipeline was not built into this program.
extern const Error ErrPipelineUnavailable;

// Each entry can be replaced (tests do); the constructor fills in the production ones.
struct operations {
  // Success means Navidrome answers as the music source.
  std::function<Error(const Context&)> check;
  // The LAN address, gateway and interface of the default route (lan::Default).
  std::function<Result<Route>(const Context&)> route;
  // Opens the router's external port towards the internal one (router::Map).
  std::function<Result<std::unique_ptr<router::Lease>>(const Context&, const address::IP& lan, const address::IP& gateway,
                                                       uint16_t internal, uint16_t external)>
      mapPort;
  // The public IPv4 address of the network (router::DiscoverPublicIP).
  std::function<Result<address::IP>(const Context&, const address::IP& lan, const address::IP& gateway)> discover;
  // Lets inbound connections reach the listener on `port` (firewall::OpenPort).
  std::function<Result<std::shared_ptr<firewall::Rule>>(const Context&, const address::IP& ip, const std::string& interfaceName,
                                                        uint16_t port)>
      firewall;
  // The body of one connection, from "starting" until it ends.
  std::function<Error(const Context&, const std::string& host)> run;
  Clock* clock = &Clock::steady();  // the age of a displayed guide
};

class Controller final : public control::Backend,
                         public control::Quitting,
                         public control::LibraryBackend,
                         public control::EditorCapability {
 public:
  // `parent` is the process context; `quit` ends it. The music library lives in "library" of
  // the state directory.
  Controller(Context parent, CancelFunc quit, std::string stateDir, library::ManagerOptions libraryOptions = {});
  ~Controller() override;  // waits for every task the controller started
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Path of the login-restore record; set once, before serving.
  void setLoginFile(std::string path);
  // Replace before the first request.
  operations& ops() { return ops_; }

  Error Start(const Context& context, const std::string& host) override;
  control::Status Status() override;
  Error Stop(const Context& context) override;
  control::Capabilities capabilities() override { return {.quitting = this, .editor = this, .library = this}; }
  // The phone-side editor, whose grant is "library-edit.json" in the state directory.
  control::LibraryEditor* LibraryEditor() override { return editor_.get(); }
  Result<std::function<void()>> PrepareQuit() override;

  Result<std::string> LibraryFolder() override;
  Result<std::string> PickLibraryFolder(const Context& context) override;
  Error SelectLibrary(const Context& context, const std::string& folder, const std::string& username,
                      const std::string& password, bool useExisting) override;
  // Stops the folder's Navidrome, if one runs.
  void CloseLibrary();

  // Stops the connection and waits for it until `context` ends. `forget` also removes the
  // login-restore record (a user's stop does; a process shutdown does not).
  Error stop(const Context& context, bool forget);

  // Progress of the running connection; ignored while the phase is "stopping".
  void set(control::ConnectionPhase phase, const std::string& message, const std::string& address = "");

 private:
  void begin(const std::string& host, bool restoring);
  void manage(Context context, std::string host, std::shared_ptr<Event> done);
  control::Status checkGuideRoute(const Context& context, const RouterSetupError& guide, const std::string& message);
  void publishGuide(std::shared_ptr<const RouterSetupError> guide, const control::Status& status);
  void refreshDisplayedGuide(std::shared_ptr<const RouterSetupError> guide, std::string message);
  Error forgetLoginHost();
  void setLocked(control::ConnectionPhase phase, const std::string& message, const std::string& address);

  std::unique_ptr<library::Manager> library_;
  std::unique_ptr<editor::Editor> editor_;
  operations ops_;
  const Context parent_;
  const CancelFunc quit_;
  const std::string storage_;

  std::mutex mu_;
  std::string loginFile_;
  bool restoring_ = false;
  bool closing_ = false;
  bool libraryEditing_ = false;
  std::string requestedHost_;
  control::Status status_;
  CancelFunc cancel_;
  std::shared_ptr<Event> done_;  // present exactly while a connection task exists
  std::shared_ptr<const RouterSetupError> displayedGuide_;
  Clock::time_point guideChecked_{};
  bool guideRefreshing_ = false;

  TaskGroup tasks_;  // last member: joined first on destruction
};

}  // namespace tavlin::hostctl
