/*
 * Keeps the autostart entry, the helper's login setting and the one restore attempt after login in
 * step. A user's change goes to the entry first and then, through refresh() and configure(), to
 * the helper. appDidLaunch() instead runs a background attempt that opens a session and restores
 * the connection, retrying failures that may pass. Both paths take the same lock around their
 * writes to the helper, and a generation number marks an attempt as outdated as soon as it is
 * cancelled.
 */
#include "login_recovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <curl/curl.h>

#include "background.h"
#include "locale_store.h"
#include "net/http_client.h"

namespace tavlin::connect::app {
namespace {

constexpr qint64 kConsentRecordMaxBytes = 4096;

QString configHome() { return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation); }

QString loginItemFailureText() {
  return tr2("Could not change the startup application entry. Try again from Tavlin Connect in your applications menu.",
             "시작 프로그램 항목을 변경할 수 없습니다. 응용 프로그램 메뉴의 Tavlin Connect에서 다시 시도하세요.");
}
QString hostSettingFailureText() {
  return tr2("Could not apply the login recovery setting to the helper. Quit and reopen Tavlin Connect.",
             "설정 도구에 로그인 복구 옵션을 적용하지 못했습니다. 도구를 종료하고 다시 열어 주세요.");
}
QString loginRestoreFailureText() {
  return tr2("Could not start the setup helper after login. Reopen the connection setup.",
             "로그인 후 설정 도구를 시작할 수 없습니다. 연결 설정을 다시 여세요.");
}

// One argument of an Exec line: quoted, with the characters the quoting reserves escaped, then
// escaped again as a string value, and "%" doubled (it starts a field code).
QString quoteExecArgument(const QString& argument) {
  // Two passes, and their order matters: the second also doubles the backslashes the first one
  // added. So a$b becomes a\$b and then a\\$b, and a single backslash ends up as four.
  QString quoted = "\"";
  for (const QChar c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  QString value;
  for (const QChar c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

}  // namespace

const char* statusName(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::notRegistered: return "not-registered";
    case LoginItemStatus::enabled: return "enabled";
    case LoginItemStatus::requiresApproval: return "requires-approval";
    case LoginItemStatus::notFound: return "not-found";
  }
  return "unknown";
}

namespace AutostartEntry {

QString path() { return configHome() + "/autostart/tavlin-connect.desktop"; }

LoginItemStatus status() {
  // The file's presence alone decides; its contents are not read.
  return QFileInfo(path()).isFile() ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

std::optional<QString> execLine(const QString& program) {
  // A line break would end the Exec line and turn the rest of the path into a line of its own.
  if (program.contains('\n') || program.contains('\r') || !QDir::isAbsolutePath(program)) return std::nullopt;
  return quoteExecArgument(program) + " " + kLoginStartFlag;
}

bool install(const QString& program) {
  const auto exec = execLine(program);
  if (!exec) return false;
  if (!QDir().mkpath(QFileInfo(path()).absolutePath())) return false;
  // QSaveFile writes to a temporary file and replaces the entry only in commit(), which also
  // reports a failed write, so an earlier entry survives a failure.
  QSaveFile file(path());
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QString entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Name=Tavlin Connect\n"
                        "Comment=Restore the last direct connection\n"
                        "Exec=" + *exec + "\n"
                        "NoDisplay=true\n"
                        "X-GNOME-Autostart-enabled=true\n";
  file.write(entry.toUtf8());
  return file.commit();
}

bool remove() {
  QFile file(path());
  // An entry that is already gone counts as removed.
  return !file.exists() || file.remove();
}

}  // namespace AutostartEntry

std::optional<QByteArray> consentRecord() {
  QFile file(configHome() + "/Tavlin Connect Host/last-active-connection.json");
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Asks for one byte over the limit to tell a full record from an oversized one: 4096 bytes are
  // accepted, while a longer file yields 4097 and is refused.
  QByteArray bytes = file.read(kConsentRecordMaxBytes + 1);
  if (bytes.isEmpty() || bytes.size() > kConsentRecordMaxBytes) return std::nullopt;
  return bytes;
}

namespace LoginRestoreRetry {

bool retryable(const Error& err) {
  if (helperStartupError(err) || is(err, net::ErrClientTimeout)) return true;
  const ErrorValue* found =
      findIf(err, [](const ErrorValue& v) { return dynamic_cast<const net::TransferError*>(&v) != nullptr; });
  // Without a transfer error in the chain, the failure is taken as lasting and is not retried.
  if (found == nullptr) return false;
  switch (static_cast<const net::TransferError*>(found)->code()) {
    case CURLE_OPERATION_TIMEDOUT:  // timed out
    case CURLE_COULDNT_CONNECT:     // cannot connect to host
    case CURLE_SEND_ERROR:          // the connection was lost
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

Error run(const Context& context, const Authorized& authorized, const Open& open, const Restore& restore,
          const Wait& wait) {
  // Asked again after each slow step, since consent can be withdrawn while a session opens or a
  // restore runs. An attempt that is gone ends with an empty Error, the same as success, so
  // nothing is reported.
  auto gone = [&] { return context.done() || !authorized(); };
  for (int attempt = 0;; ++attempt) {
    if (gone()) return Error();
    Error failure;
    if (auto session = open()) {
      if (gone()) return Error();
      failure = restore(*session);
      if (!failure) return Error();
    } else {
      failure = session.error();
    }
    if (gone()) return Error();
    // The last attempt returns its failure without waiting, so kDelays is read only up to index
    // kAttempts - 2.
    if (!retryable(failure) || attempt + 1 >= kAttempts) return failure;
    if (Error waited = wait(kDelays[attempt])) return waited;
    if (context.done()) return Error();
  }
}

}  // namespace LoginRestoreRetry

LoginRecovery::LoginRecovery(QString hostProgram, QString appProgram, QObject* parent, Clock& clock)
    : QObject(parent),
      hostProgram_(std::move(hostProgram)),
      appProgram_(std::move(appProgram)),
      clock_(clock),
      status_(AutostartEntry::status()) {
  // One thread makes the interactive writes run one at a time, in the order they were queued.
  writePool_.setMaxThreadCount(1);
}

LoginRecovery::~LoginRecovery() {
  // Background work shares ownership of shared_ and can outlast this object; the flag tells it to
  // stop.
  shared_->alive = false;
  cancelLoginAttempt();
}

void LoginRecovery::updateStatus() {
  const auto now = AutostartEntry::status();
  if (now == status_) return;
  status_ = now;
  emit changed();
}

void LoginRecovery::setMessage(std::optional<QString> message) {
  if (message == message_) return;
  message_ = std::move(message);
  emit changed();
}

void LoginRecovery::setChanging(bool changing) {
  if (changing == changing_) return;
  changing_ = changing;
  emit changed();
}

void LoginRecovery::cancelLoginAttempt() {
  // Raised before the cancel, so work woken by it already finds its generation outdated.
  ++shared_->generation;
  if (loginAttempt_) (*loginAttempt_)();
  loginAttempt_.reset();
}

void LoginRecovery::openSession(QObject* owner, std::function<void(Result<DirectHostSession>)> done) {
  // Captures the opener and a copy of the path instead of this, so the opening itself does not
  // touch this object.
  runInBackground(owner, [opener = shared_->opener, host = hostProgram_.toStdString()] { return opener->open(host); },
                  std::move(done));
}

void LoginRecovery::configure(DirectHostSession session, std::function<void(Error)> then) {
  // An interactive write: enabled as the entry stands, never a restore.
  runOn(
      writePool_, this,
      [shared = shared_, session] {
        std::lock_guard lock(shared->writes);
        // Read under the lock when the write runs, not when it was queued, so the helper gets the
        // entry's latest state.
        const bool enabled = AutostartEntry::status() == LoginItemStatus::enabled;
        return session.configureLogin(Context::background(), enabled, false);
      },
      std::move(then));
}

void LoginRecovery::refresh(std::optional<DirectHostSession> session, std::function<void()> then) {
  auto write = [this, then](DirectHostSession opened) {
    configure(std::move(opened), [this, then](Error err) {
      // Success clears an earlier message.
      setMessage(err ? std::optional(hostSettingFailureText()) : std::nullopt);
      then();
    });
  };
  if (session) return write(*session);
  openSession(this, [this, write, then](Result<DirectHostSession> opened) {
    if (!opened) {
      setMessage(hostSettingFailureText());
      // The callback runs on this path too; without it, setRequested() would leave changing_ set
      // and ignore every later request.
      return then();
    }
    write(*opened);
  });
}

void LoginRecovery::setRequested(bool requested, std::optional<DirectHostSession> session) {
  if (changing_) return;
  // Switching off stops a running restore before the entry is removed.
  if (!requested) cancelLoginAttempt();
  setChanging(true);
  // An entry that is already enabled is not written again, but the helper is still told its state
  // below.
  const bool changedEntry = requested ? (status_ == LoginItemStatus::notRegistered || status_ == LoginItemStatus::notFound
                                             ? AutostartEntry::install(appProgram_)
                                             : true)
                                      : AutostartEntry::remove();
  updateStatus();
  if (!changedEntry) {
    setMessage(status_ == LoginItemStatus::requiresApproval ? std::nullopt : std::optional(loginItemFailureText()));
    setChanging(false);
    return;
  }
  refresh(std::move(session), [this] { setChanging(false); });
}

void LoginRecovery::attach(const DirectHostSession& session) {
  updateStatus();
  refresh(session, [] {});
}

void LoginRecovery::systemSettingsChanged(std::optional<DirectHostSession> session) {
  const auto now = AutostartEntry::status();
  // An unchanged entry causes no write to the helper, unlike attach(), which always sends the
  // state to the new session.
  if (now == status_) return;
  status_ = now;
  emit changed();
  if (now != LoginItemStatus::enabled) cancelLoginAttempt();
  refresh(std::move(session), [] {});
}

void LoginRecovery::appDidLaunch() {
  updateStatus();
  // Comes before the generation is read below; the other way round, the new attempt would be
  // outdated from its start.
  cancelLoginAttempt();
  if (status_ != LoginItemStatus::enabled) return;
  auto record = consentRecord();
  if (!record) return;

  auto [context, cancel] = withCancel(Context::background());
  loginAttempt_ = cancel;
  const uint64_t generation = shared_->generation;
  // The attempt holds only while the record is byte for byte the one read at launch; a record that
  // was changed or removed ends it.
  auto authorized = [shared = shared_, generation, record = *record] {
    return shared->alive && shared->generation == generation && AutostartEntry::status() == LoginItemStatus::enabled &&
           consentRecord() == record;
  };
  auto work = [context, authorized, shared = shared_, host = hostProgram_.toStdString(), &clock = clock_]() -> Error {
    auto open = [&] { return shared->opener->open(host); };
    auto restore = [&](const DirectHostSession& session) -> Error {
      std::lock_guard lock(shared->writes);
      // Checked again under the lock, because an interactive write may have held it and consent
      // may have gone meanwhile.
      if (!authorized()) return Error();
      const bool enabled = AutostartEntry::status() == LoginItemStatus::enabled;
      return session.configureLogin(context, enabled, enabled);
    };
    auto wait = [&](std::chrono::nanoseconds delay) -> Error {
      if (context.sleepFor(std::chrono::duration_cast<Clock::duration>(delay), clock)) return context.err();
      return Error();
    };
    return LoginRestoreRetry::run(context, authorized, open, restore, wait);
  };
  runInBackground(this, std::move(work), [this, authorized, generation](Error failure) {
    // An outdated attempt must leave loginAttempt_ alone, as it may already hold the cancel
    // function of a newer one.
    if (shared_->generation == generation) loginAttempt_.reset();
    // A failure counts only while the attempt is still authorized, so a cancelled one ends without
    // a message.
    const bool failed = failure && authorized();
    if (failed) setMessage(loginRestoreFailureText());
    emit loginAttemptEnded(failed);
  });
}

}  // namespace tavlin::connect::app
