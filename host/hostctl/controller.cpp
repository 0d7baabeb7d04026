/*
 * Carries a connection from request to final status. Start() checks the request and begin() spawns
 * manage(), which runs the connection through ops_ and receives progress through set() and
 * becameReady(). Stopping goes the other way: stop() or ReportUnreachable() sets the phase to
 * stopping, cancels the task and waits on its event, while manage() alone picks the final status.
 * The mutex mu_ guards the shared state and is released for slow work such as route lookups,
 * library changes and waits, since the task needs it to finish. A manual-forwarding guide outlives
 * its task and is renewed from Status().
 */
#include "hostctl/controller.h"

#include <sys/socket.h>

#include "acme/problem.h"
#include "address/host_port.h"
#include "base/files.h"
#include "connection/pipeline.h"
#include "connection/probe.h"
#include "hostctl/host_check.h"
#include "library/picker.h"
#include "net/listen.h"
#include "origin/identifier.h"
#include "origin/runtime.h"
#include "origin/source_check.h"
#include "router/policy.h"

namespace tavlin::hostctl {
namespace {

// Limits one route lookup. It fits in the 10 s between the refresh age and the hide age, so a page
// that polls steadily normally gets a renewed guide before the old one is hidden.
constexpr auto kGuideRouteLimit = std::chrono::seconds(5);
constexpr auto kGuideRefreshAge = std::chrono::seconds(10);
constexpr auto kGuideHideAge = std::chrono::seconds(20);

const char* const kIdleMessage = "음악 소스를 선택한 뒤 자동 연결을 시작하세요.";
const char* const kStopped = "외부 접속을 중지했습니다.";
const char* const kReadyGuide = "모바일 데이터에서 연결되지 않았습니다. 원본 컴퓨터로 전달되는 공유기 규칙을 확인하세요.";

// The origin as the pipeline serves it, holding the music source it forwards to.
class OriginServing final : public connection::Serving {
 public:
  OriginServing(std::unique_ptr<origin::Runtime> runtime, std::shared_ptr<library::Server> source)
      : runtime_(std::move(runtime)), source_(std::move(source)) {}
  Error Serve(const Context& context, UniqueFd listener) override { return runtime_->Serve(context, std::move(listener)); }
  Error Ready(const Context& context) override { return runtime_->Ready(context); }
  bool InboundValidationFailed(const Error& served) const override { return acme::InboundValidationFailed(served); }
  void OnCertificateInstalled(std::function<void()> installed) override { runtime_->OnCertificateInstalled(std::move(installed)); }

 private:
  std::unique_ptr<origin::Runtime> runtime_;
  // The runtime is handed a bare pointer to the server; this reference keeps the server alive
  // while the connection serves.
  std::shared_ptr<library::Server> source_;
};

}  // namespace

Controller::Controller(Context parent, CancelFunc quit, std::string stateDir, library::ManagerOptions libraryOptions)
    : library_(std::make_unique<library::Manager>(joinPath(stateDir, "library"), std::move(libraryOptions))),
      editor_(std::make_unique<editor::Editor>(joinPath(stateDir, "library-edit.json"))),
      parent_(std::move(parent)),
      quit_(std::move(quit)),
      storage_(joinPath(stateDir, "certificates")) {
  // Set in the body with no lock: no task exists yet.
  status_ = {.Phase = control::ConnectionPhase::idle, .Message = kIdleMessage};
  // The chosen folder's own Navidrome, or the existing one at 127.0.0.1:4533.
  ops_.check = [this](const Context& context) -> Error {
    auto source = library_->Source(context);
    if (!source) return source.error();
    return origin::CheckSource(context, source->get());
  };
  ops_.folderChosen = [this] {
    const auto selection = library_->selected();
    // A selection that cannot be read counts as a chosen folder, not as the existing server.
    return !selection || !selection->folder.empty();
  };
  ops_.route = lan::Default;
  ops_.listen = [](const address::IP& ip, uint16_t port) { return net::listenTCP(address::joinHostPort(ip.text(), port)); };
  ops_.mapPort = [](const Context& context, const address::IP& lan, const address::IP& gateway, uint16_t internal,
                    uint16_t external) { return router::Map(context, lan, gateway, internal, external); };
  ops_.discover = [](const Context& context, const address::IP& lan, const address::IP& gateway) {
    return router::DiscoverPublicIP(context, lan, gateway);
  };
  ops_.firewall = [](const Context& context, const address::IP& ip, const std::string& interfaceName, uint16_t port) {
    return firewall::OpenPort(context, ip, interfaceName, port);
  };
  ops_.probe = connection::probeExistingRoute;
  ops_.dns = [](const Context& context, const std::string& name) { return router::lookupAddresses(context, name, AF_UNSPEC); };
  // This step receives no context, so the source is looked up under the process context and
  // cancelling the connection does not interrupt it.
  ops_.runtime = [this](const std::string& host) -> Result<std::unique_ptr<connection::Serving>> {
    auto source = library_->Source(parent_);
    if (!source) return fail(source.error());
    const std::shared_ptr<library::Server> server = *source;
    origin::EditorMount mount{.editor = editor_.get()};
    // Without a server object there is nothing to resolve song paths, and trackPath stays unset.
    if (server) {
      // Captures the shared pointer by value, so the callback stays valid however long the runtime
      // keeps it.
      mount.trackPath = [server](const Context& context, const std::string& songId) { return server->TrackPath(context, songId); };
    }
    auto runtime = origin::Runtime::NewWithTransport(host, storage_, server.get(), std::move(mount));
    if (!runtime) return fail(runtime.error());
    return std::unique_ptr<connection::Serving>(new OriginServing(std::move(*runtime), server));
  };
  ops_.run = [this](const Context& context, const std::string& host) {
    // ops_ is read when a connection runs, not when this lambda is made, so steps replaced after
    // construction take effect.
    return connection::run(context, host, ops_,
                           {.step = [this](const std::string& message) { set(control::ConnectionPhase::starting, message); },
                            .ready = [this](const connection::Record& record) { becameReady(record); }});
  };
}

// The order matters: cancel the connection, join the tasks, then close the library they may still
// be using. The lock is dropped before the join because manage() takes it to finish. A guide
// refresh is not reached by cancel_, but its lookup has its own 5 s limit.
Controller::~Controller() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
  }
  tasks_.joinAll();
  CloseLibrary();
}

Result<std::string> Controller::LibraryFolder() {
  auto selection = library_->selected();
  if (!selection) return fail(selection.error());
  return selection->folder;
}

Result<std::string> Controller::PickLibraryFolder(const Context& context) { return library::PickFolder(context); }

// Claims the library with a flag instead of holding mu_ throughout, so Status() still answers
// during a slow change. Start(), PrepareQuit() and a second change are refused while the flag is
// set.
Error Controller::SelectLibrary(const Context& context, const std::string& folder, const std::string& username,
                                const std::string& password, bool useExisting) {
  {
    std::lock_guard lock(mu_);
    if (done_ || libraryEditing_ || closing_) {
      return newError("현재 설정을 마치거나 직접 연결을 중지한 뒤 음악 폴더를 변경하세요.");
    }
    libraryEditing_ = true;
  }
  Error result;
  if (useExisting) {
    result = library_->UseExisting();
  } else {
    // Ends with the request, and also when the host itself is stopping.
    auto [changing, cancel] = withCancel(context);
    Subscription stopping = parent_.onDone(cancel);
    result = library_->UseFolder(changing, folder, username, password);
    // Called on success too, to end the derived context once the change is over.
    cancel();
  }
  std::lock_guard lock(mu_);
  libraryEditing_ = false;
  return result;
}

void Controller::CloseLibrary() { library_->Close(); }

void Controller::setLoginFile(std::string path) {
  std::lock_guard lock(mu_);
  loginFile_ = std::move(path);
}

// Needs mu_ held. Progress from a run that is still winding down is dropped, so "stopping" gives
// way only to code that assigns status_ directly. The whole status is replaced, which also clears
// an earlier guide or report button.
void Controller::setLocked(control::ConnectionPhase phase, const std::string& message, const std::string& address) {
  if (status_.Phase == control::ConnectionPhase::stopping) return;
  status_ = {.Phase = phase, .Message = message, .Address = address};
}

void Controller::set(control::ConnectionPhase phase, const std::string& message, const std::string& address) {
  std::lock_guard lock(mu_);
  setLocked(phase, message, address);
}

// The connection hangs from the process context, not from the request's, so it outlives the
// request. A refusal returns before status_ is touched.
Error Controller::Start(const Context&, const std::string& host) {
  auto checked = checkedHost(host);
  if (!checked) return checked.error();
  std::lock_guard lock(mu_);
  if (done_ || libraryEditing_) return newError("설정 중이거나 이미 연결되어 있습니다.");
  if (parent_.done() || closing_) return newError("Tavlin Connect가 종료 중입니다.");
  // The old login record goes first, and a start is refused if it cannot be removed. becameReady()
  // writes the next one once the connection works.
  if (Error err = forgetLoginHost()) return err;
  begin(*checked, false);
  return Error();
}

// Needs mu_ held and no task running. Setting done_ is what makes later starts, library changes
// and quits refuse.
void Controller::begin(const std::string& host, bool restoring) {
  auto [context, cancel] = withCancel(parent_);
  cancel_ = cancel;
  // A refresh still under way compares its guide with this pointer, so clearing it makes that late
  // result be discarded.
  displayedGuide_.reset();
  done_ = std::make_shared<Event>();
  requestedHost_ = host;
  restoring_ = restoring;
  status_ = {.Phase = control::ConnectionPhase::starting,
             .Message = restoring ? "로그인 후 직접 연결을 복구하기 위해 Navidrome과 네트워크를 기다리고 있습니다."
                                  : "이 컴퓨터에서 Navidrome을 확인하고 있습니다."};
  // The task gets its own reference to the event, since done_ is reset before the event fires.
  tasks_.spawn([this, context, host, done = done_, restoring] { manage(context, host, done, restoring); });
}

void Controller::manage(Context context, std::string host, std::shared_ptr<Event> done, bool restoring) {
  // A failed wait for the login origin skips the run and is presented like a failure of the run
  // itself.
  Error result = restoring ? waitForLoginOrigin(context) : Error();
  if (!result) result = ops_.run(context, host);

  std::unique_lock lock(mu_);
  if (reported_) {
    // The report decides the guide; a failure of the way out is still told after it.
    const Error guide = makeError<RouterSetupError>(*reported_);
    // A plain cancellation leaves the guide text alone. A real failure is added after a space, so
    // the text still begins with the guide's message, which checkGuideRoute() relies on to split
    // it.
    result = result && !isCancellation(result) ? wrapAll(reported_->message() + " " + result.message(), {guide, result}) : guide;
  }
  readyGuide_.reset();
  reported_.reset();
  const bool failed = result && !isCancellation(result);
  if (failed) {
    status_ = {.Phase = control::ConnectionPhase::error, .Message = result.message()};
    if (const RouterSetupError* found = as<RouterSetupError>(result)) {
      auto guide = std::make_shared<const RouterSetupError>(*found);
      // Stays in "stopping" during the lookup; done_ is still set too, so no new connection can
      // start.
      status_ = {.Phase = control::ConnectionPhase::stopping, .Message = "포트 전달에 사용할 현재 LAN 주소를 확인하고 있습니다."};
      cancel_();
      // A fresh context so that a stop can interrupt the guide check.
      auto [guideContext, guideCancel] = withCancel(parent_);
      cancel_ = guideCancel;
      const std::string text = result.message();
      // The lookup can take 5 s, and both Status() and stop() need the mutex meanwhile.
      lock.unlock();
      const control::Status guideStatus = checkGuideRoute(guideContext, *guide, text);
      lock.lock();
      // A stop during the lookup wins over the guide, whatever the lookup found.
      if (guideContext.done()) {
        status_ = {.Phase = control::ConnectionPhase::idle, .Message = kStopped};
      } else {
        publishGuide(guide, guideStatus);
      }
    }
  } else {
    // Reached by a cancelled run and by one that returned without an error.
    status_ = {.Phase = control::ConnectionPhase::idle, .Message = kStopped};
  }
  // The final status is in place before done fires, and the lock is held past it, so a woken
  // Stop() that then asks for the status sees the end state and no task.
  cancel_();
  cancel_ = nullptr;
  done_.reset();
  done->fire();
}

Error Controller::stop(const Context& context, bool forget) {
  Error forgetError;
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(mu_);
    // A failed removal is remembered and returned at the end; it does not keep the connection from
    // being stopped.
    if (forget) forgetError = forgetLoginHost();
    if (done_) {
      status_ = {.Phase = control::ConnectionPhase::stopping, .Message = "외부 연결을 닫고 추가한 규칙을 정리하고 있습니다."};
      cancel_();
      // Copied because manage() resets done_ before this wait is over. The wait itself runs
      // without the lock, which manage() needs.
      done = done_;
    }
  }
  if (done && !done->wait(context)) {
    // The caller stopped waiting (a page that went away or half-closed its socket): the
    // teardown goes on all the same, and a cancellation is no error to report. A deadline is:
    // the process's stop budget ran out.
    if (is(context.err(), ErrDeadlineExceeded)) return join({forgetError, context.err()});
  }
  return forgetError;
}

Error Controller::Stop(const Context& context) { return stop(context, true); }

Error Controller::ReportUnreachable(const Context& context) {
  Error forgetError;
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(mu_);
    // A guide exists only for a ready connection that uses a forwarded port; other states are
    // refused unchanged.
    if (status_.Phase != control::ConnectionPhase::ready || !readyGuide_ || !done_) {
      return newError(control::kCheckConnectionStatus);
    }
    forgetError = forgetLoginHost();
    // Marks the coming end as a report: manage() then shows this guide although the run ended by
    // cancellation.
    reported_ = readyGuide_;
    status_ = {.Phase = control::ConnectionPhase::stopping,
               .Message = "연결을 닫고 현재 네트워크의 포트 전달 정보를 준비하고 있습니다."};
    cancel_();
    done = done_;
  }
  // Unlike stop(), this also returns a plain cancellation of the caller.
  if (!done->wait(context)) return join({forgetError, context.err()});
  return forgetError;
}

void Controller::becameReady(const connection::Record& record) {
  std::lock_guard lock(mu_);
  // A handshake verified just after a stop or report must not turn the status back to ready.
  if (status_.Phase == control::ConnectionPhase::stopping) return;
  // Without a router rule there is nothing to forward by hand, so no guide is kept and the report
  // is not offered.
  readyGuide_ = record.forwarded ? std::make_shared<const RouterSetupError>(record.route, kReadyGuide) : nullptr;
  status_ = {.Phase = control::ConnectionPhase::ready,
             .Message = "원본 서버의 HTTPS 인증서를 확인했습니다. 휴대폰에서 Wi-Fi와 VPN을 끄고 접속해 보세요.",
             .Address = "https://" + record.host,
             .CanReportUnreachable = record.forwarded};
  restoring_ = false;
  // The connection serves all the same; the page says that recovery will not find it.
  if (rememberLoginHost()) status_.Message += " 로그인 복구 설정을 저장할 수 없습니다.";
}

// Hands the quit function back uncalled, so the caller chooses when the process ends. Once
// closing_ is set, starts and library changes are refused; a failed removal of the record returns
// before that and leaves the controller usable.
Result<std::function<void()>> Controller::PrepareQuit() {
  std::lock_guard lock(mu_);
  if (done_ || libraryEditing_) return fail(newError(control::kStopBeforeQuit));
  if (Error err = forgetLoginHost()) return fail(err);
  closing_ = true;
  return std::function<void()>(quit_);
}

// Polling drives the guide's upkeep. At 9 s the stored guide is returned as it is, at 12 s it is
// still returned while a refresh starts, and at 21 s the answer also hides it.
control::Status Controller::Status() {
  std::lock_guard lock(mu_);
  control::Status copy = status_;
  if (displayedGuide_) {
    const auto age = ops_.clock->now() - guideChecked_;
    if (age >= kGuideRefreshAge && !guideRefreshing_) {
      // Set before the spawn, so further polls do not start a second lookup.
      guideRefreshing_ = true;
      tasks_.spawn([this, guide = displayedGuide_, message = status_.Message] { refreshDisplayedGuide(guide, message); });
    }
    if (age >= kGuideHideAge) {
      // Changes the copy alone; status_ keeps the message that the refresh works from.
      copy.Message = "현재 LAN 주소를 확인하고 있습니다.";
      copy.RouterURL.clear();
      copy.ManualForward.reset();
    }
  }
  return copy;
}

// Call without mu_ held, as the lookup may block. It builds a status from the current route and
// leaves storing it to the caller.
control::Status Controller::checkGuideRoute(const Context& context, const RouterSetupError& guide,
                                            const std::string& message) {
  auto [limited, cancel] = withTimeout(context, kGuideRouteLimit, *ops_.clock);
  const Result<Route> current = ops_.route(limited);
  cancel();
  std::string rest = message;
  // Splits off what follows the guide's own text, such as a note about cleanup, so that it
  // survives when the guide's text is replaced below.
  if (rest.starts_with(guide.message())) rest = rest.substr(guide.message().size());

  control::Status status{.Phase = control::ConnectionPhase::error, .Message = message};
  if (!current) {
    status.Message = "현재 LAN 경로를 확인할 수 없습니다. 유선 또는 Wi-Fi 연결을 확인한 뒤 다시 시작하세요." + rest;
  } else if (current->Gateway != guide.route().Gateway || current->Interface != guide.route().Interface) {
    status.Message = "연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요." + rest;
  } else if (const std::string lanIP = current->IP.text(); !origin::validIdentifier(lanIP)) {
    status.RouterURL = "http://" + current->Gateway.text() + "/";
    status.ManualForward = control::ManualForward{.LANIP = lanIP, .ExternalPort = 443, .InternalPort = 14533, .Protocol = "TCP"};
  } else {
    status.Message = "이 컴퓨터의 LAN 주소가 공인 IPv4로 변경되었습니다. 직접 연결을 다시 시작하세요." + rest;
  }
  return status;
}

// Needs mu_ held. A status without a forwarding rule drops the guide, which ends the refreshes;
// otherwise its age counts from now, after the lookup.
void Controller::publishGuide(std::shared_ptr<const RouterSetupError> guide, const control::Status& status) {
  status_ = status;
  displayedGuide_ = status.ManualForward ? std::move(guide) : nullptr;
  guideChecked_ = ops_.clock->now();
  guideRefreshing_ = false;
}

void Controller::refreshDisplayedGuide(std::shared_ptr<const RouterSetupError> guide, std::string message) {
  const control::Status refreshed = checkGuideRoute(parent_, *guide, message);
  std::lock_guard lock(mu_);
  // Compares pointers, not contents: if a new connection began during the lookup, the result
  // belongs to an old guide and is dropped.
  if (displayedGuide_ == guide) publishGuide(guide, refreshed);
}

}  // namespace tavlin::hostctl
