// "Restore last direct connection at login": the app's XDG autostart entry, the setting pushed
// to the running host, and the restore attempt after a login start.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "direct_host_session.h"

namespace tavlin::connect::app {

// The login item's states, numbered as the command line reports them.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
// "not-registered", "enabled", "requires-approval", "not-found" ("unknown" for anything else).
const char* statusName(LoginItemStatus status);

// $XDG_CONFIG_HOME/autostart/tavlin-connect.desktop: present means enabled. An autostart entry
// needs no approval, so requiresApproval and notFound never occur here.
namespace AutostartEntry {
inline constexpr const char* kLoginStartFlag = "--login-start";
QString path();
LoginItemStatus status();
// Writes the entry (atomically) so that a login starts `program --login-start`.
bool install(const QString& program);
bool remove();
// The Exec line of the entry for `program` (quoted by the Desktop Entry rules); none when the
// path cannot be written there (a line break).
std::optional<QString> execLine(const QString& program);
}  // namespace AutostartEntry

// The host's record of the last active connection, as bytes: present only at 1 to 4096 bytes.
std::optional<QByteArray> consentRecord();

namespace LoginRestoreRetry {
using Authorized = std::function<bool()>;
using Open = std::function<Result<DirectHostSession>()>;
using Restore = std::function<Error(const DirectHostSession&)>;
// Waits the delay; fails when the wait was cancelled.
using Wait = std::function<Error(std::chrono::nanoseconds)>;

inline constexpr int kAttempts = 3;
inline constexpr std::chrono::nanoseconds kDelays[] = {std::chrono::nanoseconds(2'000'000'000),
                                                       std::chrono::nanoseconds(8'000'000'000)};

// At most three attempts, 2 s and 8 s apart. Success and a quiet end (cancelled, no longer
// authorised) give no error; a failure gives the last attempt's error.
Error run(const Context& context, const Authorized& authorized, const Open& open, const Restore& restore,
          const Wait& wait);
// A host that did not start in time, or a transfer that timed out, could not connect or lost
// its connection.
bool retryable(const Error& err);
}  // namespace LoginRestoreRetry

class LoginRecovery final : public QObject {
  Q_OBJECT

 public:
  // `hostProgram` is tavlin-direct-host; `appProgram` is what the autostart entry starts.
  // A login attempt waits between its starts on `clock`.
  LoginRecovery(QString hostProgram, QString appProgram, QObject* parent = nullptr, Clock& clock = Clock::steady());
  ~LoginRecovery() override;

  LoginItemStatus status() const { return status_; }
  bool requested() const {
    return status_ == LoginItemStatus::enabled || status_ == LoginItemStatus::requiresApproval;
  }
  bool changing() const { return changing_; }
  const std::optional<QString>& message() const { return message_; }
  bool loginAttemptRunning() const { return loginAttempt_.has_value(); }

  // Starts the host or finds the running one, sharing a start already in progress.
  void openSession(QObject* owner, std::function<void(Result<DirectHostSession>)> done);
  void setRequested(bool requested, std::optional<DirectHostSession> session);
  void attach(const DirectHostSession& session);
  void systemSettingsChanged(std::optional<DirectHostSession> session);
  void appDidLaunch();

 signals:
  void changed();
  // A restore attempt ended; `failed` when it failed while still authorised.
  void loginAttemptEnded(bool failed);

 private:
  // What outlives this object on the background threads.
  struct Shared {
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> alive{true};
    // Writes of the setting reach the host one at a time.
    std::mutex writes;
    std::shared_ptr<DirectHostSessionOpener> opener = std::make_shared<DirectHostSessionOpener>();
  };

  void refresh(std::optional<DirectHostSession> session, std::function<void()> then);
  void configure(DirectHostSession session, std::function<void(Error)> then);
  void cancelLoginAttempt();
  void updateStatus();
  void setMessage(std::optional<QString> message);
  void setChanging(bool changing);

  const QString hostProgram_;
  const QString appProgram_;
  Clock& clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // One thread: the writes leave in the order in which they were decided.
  QThreadPool writePool_;
  LoginItemStatus status_;
  bool changing_ = false;
  std::optional<QString> message_;
  std::optional<CancelFunc> loginAttempt_;
};

}  // namespace tavlin::connect::app
