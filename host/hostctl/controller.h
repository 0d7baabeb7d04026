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
#include "connection/operations.h"
#include "control/backend.h"
#include "editor/editor.h"
#include "firewall/firewall.h"
#include "connection/router_setup_error.h"
#include "library/manager.h"
#include "router/home.h"

namespace tavlin::hostctl {

using connection::RouterSetupError;
using connection::routerSetupError;
using Route = lan::Route;

// The steps of a connection (connection::Operations) and the body that runs them, each
// replaceable: the constructor fills in the real ones, tests replace them before the first start.
struct operations : connection::Operations {
  // The body of one connection, from "starting" until it ends (connection::run).
  std::function<Error(const Context&, const std::string& host)> run;
};

class Controller final : public control::Backend,
                         public control::Quitting,
                         public control::Reporting,
                         public control::LoginRestore,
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
  control::Capabilities capabilities() override {
    return {.quitting = this, .reporting = this, .login = this, .editor = this, .library = this};
  }
  // The phone-side editor, whose grant is "library-edit.json" in the state directory.
  control::LibraryEditor* LibraryEditor() override { return editor_.get(); }
  Result<std::function<void()>> PrepareQuit() override;
  // The user says the ready address does not work from mobile data: the connection ends with
  // the manual-forwarding guide.
  Error ReportUnreachable(const Context& context) override;
  // Login recovery switched on or off; `restore` also starts the connection the record names.
  Error ConfigureLogin(bool enabled, bool restore) override;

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
  void manage(Context context, std::string host, std::shared_ptr<Event> done, bool restoring);
  // The first verified handshake: status "ready", the guide kept for a report, the record written.
  void becameReady(const connection::Record& record);
  // Waits, with a growing pause, until the music source answers and a LAN route exists.
  Error waitForLoginOrigin(const Context& context);
  Error rememberLoginHost();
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
  bool loginArmed_ = false;
  bool restoring_ = false;
  bool closing_ = false;
  bool libraryEditing_ = false;
  std::string requestedHost_;
  control::Status status_;
  CancelFunc cancel_;
  std::shared_ptr<Event> done_;  // present exactly while a connection task exists
  std::shared_ptr<const RouterSetupError> readyGuide_;  // published if the user reports
  std::shared_ptr<const RouterSetupError> reported_;
  std::shared_ptr<const RouterSetupError> displayedGuide_;
  Clock::time_point guideChecked_{};
  bool guideRefreshing_ = false;

  TaskGroup tasks_;  // last member: joined first on destruction
};

}  // namespace tavlin::hostctl
