/*
 * Checks the login restore setting from its parts up to the app binary: autostart entry, consent
 * record, retry loop, LoginRecovery against a scripted host, and the command-line modes. The cases
 * share one temporary XDG_CONFIG_HOME, and init() clears the entry and the record between them, so
 * each case creates what it needs. The scripted host is observed through the files in its own
 * directory, where every start and every login setting it received adds a line. Cases that wait
 * between attempts use a ManualClock, and advance it only once the attempt has put its timer
 * there.
 */
#include "login_recovery.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <vector>

#include "app_test_support.h"
#include "connection_error.h"
#include "net/http_client.h"

namespace tavlin::connect::app {
namespace {

using namespace std::chrono_literals;

// Creates the parent directories first, since the config directory starts empty. QVERIFY returns
// from this helper alone: a failed open fails the test, but the calling function runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// A missing file reads as empty, so a host that never ran simply shows no starts and no logins.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The stand-in host (tests/fixtures/stand_in_host.py) behind a launcher script, as the app
// starts it: one program path, "--no-browser".
class StandInHost {
 public:
  // Settings travel as variables inside the script because the app passes the program path and its
  // arguments only. With exec, Python replaces the shell, so the process the app started is the
  // host itself and not a shell waiting for it.
  explicit StandInHost(const QString& mode = "") {
    const QString launcher = dir_.filePath("tavlin-direct-host");
    writeFile(launcher, QString("#!/bin/sh\nSTAND_IN_HOST_DIR='%1' STAND_IN_HOST_MODE='%2' exec /usr/bin/python3 '%3' \"$@\"\n")
                            .arg(dir_.path(), mode, testing::fixture("stand_in_host.py"))
                            .toUtf8());
    // A newly written file has no execute permission, and without it the app could not start the
    // launcher.
    QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ~StandInHost() {
    // The host outlives the app by design; the test ends it (it may have ended by itself).
    const QByteArray pid = readFile(dir_.filePath("pid"));
    // The empty check matters: an empty pid would convert to 0, and kill(0, ...) signals the whole
    // process group, the test included.
    if (!pid.isEmpty()) ::kill(pid.toInt(), SIGTERM);
  }
  QString program() const { return dir_.filePath("tavlin-direct-host"); }
  QStringList starts() const { return lines("starts.log"); }
  QStringList logins() const { return lines("login.log"); }

 private:
  // One entry per line. Skipping empty parts drops the piece after the final newline, so
  // "--no-browser\n" counts as one start, not two.
  QStringList lines(const QString& name) const {
    return QString::fromUtf8(readFile(dir_.filePath(name))).split('\n', Qt::SkipEmptyParts);
  }
  // Removed with the object, which is after the destructor body has read the pid file from it.
  QTemporaryDir dir_;
};

}  // namespace

// Qt Test runs the private slots in the order of their declaration, calling init() before each one
// and before each row of a _data table. A failed check ends only the slot it stands in.
class LoginRecoveryTest : public QObject {
  Q_OBJECT

  QTemporaryDir config_;
  // Has to be the place consentRecord() reads under XDG_CONFIG_HOME; otherwise the rows that
  // expect a record would fail.
  QString recordPath() const { return config_.filePath("Tavlin Connect Host/last-active-connection.json"); }

 private slots:
  // Runs once, before any path is asked for, which keeps the user's real autostart entry out of
  // reach. App processes started later inherit the variable. English is fixed because messages are
  // compared word for word.
  void initTestCase() {
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    ConnectL10n::setCurrent(ConnectLanguage::en);
  }
  // Removing a file that is not there just returns false, which is ignored here.
  void init() {
    QFile::remove(AutostartEntry::path());
    QFile::remove(recordPath());
  }

  void autostartEntryStartsTheAppAtLogin() {
    QCOMPARE(AutostartEntry::path(), config_.filePath("autostart/tavlin-connect.desktop"));
    QCOMPARE(AutostartEntry::status(), LoginItemStatus::notRegistered);
    QVERIFY(AutostartEntry::install("/usr/bin/tavlin-connect"));
    QCOMPARE(AutostartEntry::status(), LoginItemStatus::enabled);
    const QByteArray entry = readFile(AutostartEntry::path());
    // The group header must open the file. The later checks include the newline on both sides, so
    // they match whole lines and not parts of longer ones.
    QVERIFY(entry.startsWith("[Desktop Entry]\n"));
    QVERIFY(entry.contains("\nType=Application\n"));
    QVERIFY(entry.contains("\nExec=\"/usr/bin/tavlin-connect\" --login-start\n"));
    QVERIFY(AutostartEntry::remove());
    QCOMPARE(AutostartEntry::status(), LoginItemStatus::notRegistered);
    QVERIFY(AutostartEntry::remove());  // nothing there is not a failure
  }

  void execLineQuotesThePath_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/opt/t/tavlin-connect" << "\"/opt/t/tavlin-connect\" --login-start";
    QTest::newRow("space") << "/home/a b/tavlin-connect" << "\"/home/a b/tavlin-connect\" --login-start";
    // Quoted characters get a backslash, which the string value doubles.
    QTest::newRow("dollar and quote") << "/x/$HOME\"q" << "\"/x/\\\\$HOME\\\\\"q\" --login-start";
    // One backslash in the path ends as four: quoting the argument makes it two, and escaping the
    // string value doubles those.
    QTest::newRow("backslash") << "/x\\y" << "\"/x\\\\\\\\y\" --login-start";
    // A percent sign starts a field code in an Exec line, so a literal one is written twice.
    QTest::newRow("percent is no field code") << "/x/100%/app" << "\"/x/100%%/app\" --login-start";
  }
  void execLineQuotesThePath() {
    QFETCH(QString, program);
    QFETCH(QString, exec);
    // A refused path shows up as "none" in the failure output instead of dereferencing an empty
    // optional.
    QCOMPARE(AutostartEntry::execLine(program).value_or("none"), exec);
  }

  // A line break would end the Exec line early, and a relative path is refused as well. The last
  // two checks show that install() gives up before it leaves a file behind.
  void execLineRefusesWhatCannotBeWritten() {
    QVERIFY(!AutostartEntry::execLine("/x/a\nb"));
    QVERIFY(!AutostartEntry::execLine("relative/tavlin-connect"));
    QVERIFY(!AutostartEntry::install("/x/a\nb"));
    QVERIFY(!QFile::exists(AutostartEntry::path()));
  }

  // Both limits are tested on each side: 0 and 4097 bytes count as no record, 1 and 4096 as one.
  void consentRecordIsOneToFourKiB_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("present");
    QTest::newRow("empty") << 0 << false;
    QTest::newRow("one byte") << 1 << true;
    QTest::newRow("4096 bytes") << 4096 << true;
    QTest::newRow("4097 bytes") << 4097 << false;
  }
  void consentRecordIsOneToFourKiB() {
    QFETCH(int, size);
    QFETCH(bool, present);
    writeFile(recordPath(), QByteArray(size, 'x'));
    QCOMPARE(consentRecord().has_value(), present);
    if (present) QCOMPARE(consentRecord()->size(), size);
  }

  // Runs the loop with scripted outcomes and no host. In "third try" two opens fail, the waits are
  // 2 s and 8 s, and the third open succeeds; with three failures there is still no third wait, as
  // nothing follows the last attempt.
  void retryPlan() {
    struct Case {
      const char* name;
      std::vector<Error> outcomes;  // of open, attempt by attempt; an empty error opens
      std::vector<std::chrono::nanoseconds> waits;
      bool fails;
    };
    const Error startup = makeError(HelperStartupError::timedOut);
    const Error refused = makeError(ConnectionError::rejected);
    const std::vector<Case> cases = {
        {"first try", {Error()}, {}, false},
        {"third try", {startup, startup, Error()}, {2s, 8s}, false},
        {"three startup failures", {startup, startup, startup}, {2s, 8s}, true},
        {"a refusal is not retried", {refused}, {}, true},
        {"a timed-out transfer is retried", {net::ErrClientTimeout, Error()}, {2s}, false},
    };
    for (const auto& c : cases) {
      size_t attempt = 0;
      std::vector<std::chrono::nanoseconds> waited;
      // Only has to parse; the restore callback below ignores it and succeeds, so the outcome of
      // open alone decides each case.
      const DirectHostSession session = *DirectHostSession::parse("http://127.0.0.1:1/#" + std::string(43, 'A'));
      const Error result = LoginRestoreRetry::run(
          Context::background(), [] { return true; },
          [&]() -> Result<DirectHostSession> {
            // at() throws when the loop opens more often than the case lists, so an extra attempt
            // cannot pass unnoticed. Too few attempts are caught by the count check after the run.
            const Error outcome = c.outcomes.at(attempt++);
            if (outcome) return fail(outcome);
            return session;
          },
          [](const DirectHostSession&) { return Error(); },
          [&](std::chrono::nanoseconds delay) {
            // Records the delay and returns at once, so the 10 s of planned waiting take no time.
            waited.push_back(delay);
            return Error();
          });
      QVERIFY2(bool(result) == c.fails, c.name);
      QVERIFY2(attempt == c.outcomes.size(), c.name);
      QVERIFY2(waited == c.waits, c.name);
    }
  }

  // Authorisation is withdrawn during the first wait, so the loop must ask again after waiting and
  // before opening. The empty result also shows that the wait was reached, since a failure that is
  // not retried would have returned its error.
  void retryEndsQuietlyOnceNoLongerAuthorised() {
    bool authorised = true;
    int opens = 0;
    const Error result = LoginRestoreRetry::run(
        Context::background(), [&] { return authorised; },
        [&]() -> Result<DirectHostSession> {
          ++opens;
          return fail(makeError(HelperStartupError::closedBeforeReply));
        },
        [](const DirectHostSession&) { return Error(); },
        [&](std::chrono::nanoseconds) {
          authorised = false;  // the record was replaced while waiting
          return Error();
        });
    QVERIFY(!result);
    QCOMPARE(opens, 1);
  }

  void switchingOnRegistersAndTellsTheHost() {
    StandInHost host;
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect");
    QCOMPARE(recovery.status(), LoginItemStatus::notRegistered);
    // No session is passed, so the recovery has to start the host itself before it can send the
    // setting.
    recovery.setRequested(true, std::nullopt);
    QVERIFY(recovery.changing());
    recovery.setRequested(false, std::nullopt);  // ignored while a change runs
    QTRY_VERIFY_WITH_TIMEOUT(!recovery.changing(), 20000);
    QCOMPARE(recovery.status(), LoginItemStatus::enabled);
    QVERIFY(QFile::exists(AutostartEntry::path()));
    QVERIFY(!recovery.message());
    // Exactly one line: had the second call been queued instead of ignored, a request with enabled
    // false would follow.
    QCOMPARE(host.logins(), QStringList{"{\"enabled\":true,\"restore\":false}"});

    recovery.setRequested(false, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(!recovery.changing(), 20000);
    QCOMPARE(recovery.status(), LoginItemStatus::notRegistered);
    QVERIFY(!QFile::exists(AutostartEntry::path()));
    // Switching off is sent to the host too, not just done by deleting the entry.
    QCOMPARE(host.logins().size(), 2);
    QCOMPARE(host.logins().last(), "{\"enabled\":false,\"restore\":false}");
  }

  void aHostThatRefusesIsReported() {
    StandInHost host("refuse");
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect");
    recovery.setRequested(true, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(!recovery.changing(), 20000);
    // The entry stays although the host refused: registration and telling the host succeed or fail
    // separately, and the message reports the second.
    QCOMPARE(recovery.status(), LoginItemStatus::enabled);
    QCOMPARE(recovery.message().value_or(""),
             "Could not apply the login recovery setting to the helper. Quit and reopen Tavlin Connect.");
  }

  void launchWithoutARecordStartsNoHost() {
    StandInHost host;
    QVERIFY(AutostartEntry::install("/usr/bin/tavlin-connect"));
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect");
    recovery.appDidLaunch();
    QVERIFY(!recovery.loginAttemptRunning());
    // Gives a wrongly started host time to write its log before the check that there is none.
    QTest::qWait(300);
    QVERIFY(host.starts().isEmpty());
  }

  void launchWithARecordRestores() {
    StandInHost host;
    QVERIFY(AutostartEntry::install("/usr/bin/tavlin-connect"));
    writeFile(recordPath(), "{\"version\":1}");
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect");
    QSignalSpy ended(&recovery, &LoginRecovery::loginAttemptEnded);
    recovery.appDidLaunch();
    QVERIFY(recovery.loginAttemptRunning());
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 20000);
    // The signal's argument means failed, so false is the successful end.
    QCOMPARE(ended.at(0).at(0).toBool(), false);
    QCOMPARE(host.starts(), QStringList{"--no-browser"});
    // The restore flag is true only for this login attempt; changing the switch sends it as false.
    QCOMPARE(host.logins(), QStringList{"{\"enabled\":true,\"restore\":true}"});
  }

  void aHostThatNeverStartsEndsInTheRestoreFailure() {
    StandInHost host("exit");
    QVERIFY(AutostartEntry::install("/usr/bin/tavlin-connect"));
    writeFile(recordPath(), "{\"version\":1}");
    // Lets the test step through both delays without really waiting 10 s.
    ManualClock clock;
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect", nullptr, clock);
    QSignalSpy ended(&recovery, &LoginRecovery::loginAttemptEnded);
    recovery.appDidLaunch();
    // Three starts, 2 s and 8 s apart.
    QTRY_COMPARE_WITH_TIMEOUT(host.starts().size(), 1, 10000);
    // The timer must exist before the clock moves, as one set after the advance would count its
    // delay from the later time.
    QTRY_VERIFY_WITH_TIMEOUT(clock.scheduled() == 1, 10000);
    clock.advance(std::chrono::milliseconds(1999));
    // Real time, for an early second start to show up; the manual clock stands 1 ms short of the 2
    // s delay.
    QTest::qWait(200);
    QCOMPARE(host.starts().size(), 1);
    clock.advance(std::chrono::milliseconds(1));
    QTRY_COMPARE_WITH_TIMEOUT(host.starts().size(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(clock.scheduled() == 1, 10000);
    clock.advance(std::chrono::seconds(8));
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
    QCOMPARE(ended.at(0).at(0).toBool(), true);
    // The third failure ends the attempt, so the count stays at three.
    QCOMPARE(host.starts().size(), 3);
    QCOMPARE(recovery.message().value_or(""),
             "Could not start the setup helper after login. Reopen the connection setup.");
  }

  void switchingOffCancelsAWaitingAttempt() {
    StandInHost host("exit");
    QVERIFY(AutostartEntry::install("/usr/bin/tavlin-connect"));
    writeFile(recordPath(), "{\"version\":1}");
    // The attempt's 2 s wait lasts until the test moves this clock, however slow the machine.
    ManualClock clock;
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect", nullptr, clock);
    QSignalSpy ended(&recovery, &LoginRecovery::loginAttemptEnded);
    recovery.appDidLaunch();
    QTRY_COMPARE_WITH_TIMEOUT(host.starts().size(), 1, 10000);
    // Switched off during the 2 s wait, once the first start has ended: the switch would share
    // a start still running (a loaded machine is slow to start the stand-in) instead of its own.
    QTRY_VERIFY_WITH_TIMEOUT(clock.scheduled() == 1, 10000);
    recovery.setRequested(false, std::nullopt);
    // The clock has not moved since the wait began, so it is the switch that ended the attempt and
    // not the delay running out.
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
    QCOMPARE(ended.at(0).at(0).toBool(), false);
    QTRY_VERIFY_WITH_TIMEOUT(!recovery.changing(), 20000);
    // One start by the attempt, one by the switch to tell the host; none by a second attempt.
    clock.advance(std::chrono::seconds(3));
    QTest::qWait(500);
    QCOMPARE(host.starts().size(), 2);
    // Compares with one text rather than expecting no message, because the switch meets the same
    // exiting host and may report its own failure.
    QVERIFY(recovery.message() != "Could not start the setup helper after login. Reopen the connection setup.");
  }

  void replacingTheRecordStopsTheAttemptSilently() {
    StandInHost host("exit");
    QVERIFY(AutostartEntry::install("/usr/bin/tavlin-connect"));
    writeFile(recordPath(), "{\"version\":1}");
    ManualClock clock;
    LoginRecovery recovery(host.program(), "/usr/bin/tavlin-connect", nullptr, clock);
    QSignalSpy ended(&recovery, &LoginRecovery::loginAttemptEnded);
    recovery.appDidLaunch();
    QTRY_COMPARE_WITH_TIMEOUT(host.starts().size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(clock.scheduled() == 1, 10000);
    // Same length and still a valid record, so only a comparison of the contents can notice the
    // change.
    writeFile(recordPath(), "{\"version\":2}");
    clock.advance(std::chrono::seconds(2));  // the wait ends; the attempt finds the record replaced
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
    QCOMPARE(ended.at(0).at(0).toBool(), false);
    QCOMPARE(host.starts().size(), 1);
    QVERIFY(!recovery.message());
  }

  // The command-line modes of the app itself.
  void commandLineModes() {
    StandInHost host;
    // Carries the XDG_CONFIG_HOME set in initTestCase into the app process, so both sides look at
    // the same entry.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVLIN_DIRECT_HOST", host.program());
    // Returns exit code and standard output as a pair, so one comparison checks both; standard
    // error is handed out only on request.
    auto run = [&](const QString& argument, QByteArray* err = nullptr) {
      QProcess app;
      app.setProcessEnvironment(env);
      app.start(TAVLIN_CONNECT_BINARY, {argument});
      app.waitForFinished(30000);
      if (err) *err = app.readAllStandardError();
      return std::pair{app.exitCode(), app.readAllStandardOutput()};
    };
    QCOMPARE(run("--login-recovery-status"), std::pair(0, QByteArray("not-registered\n")));
    QByteArray err;
    QCOMPARE(run("--enable-login-recovery", &err), std::pair(0, QByteArray("enabled\n")));
    QCOMPARE(err, QByteArray());
    QCOMPARE(run("--login-recovery-status"), std::pair(0, QByteArray("enabled\n")));
    QVERIFY(readFile(AutostartEntry::path()).contains("Exec=\"" TAVLIN_CONNECT_BINARY "\" --login-start\n"));
    // A single line after three runs: asking for the status does not contact the host.
    QCOMPARE(host.logins(), QStringList{"{\"enabled\":true,\"restore\":false}"});
  }

  void enablingAgainstARefusingHostExitsWithOne() {
    StandInHost host("refuse");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVLIN_DIRECT_HOST", host.program());
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(TAVLIN_CONNECT_BINARY, {"--enable-login-recovery"});
    QVERIFY(app.waitForFinished(30000));
    QCOMPARE(app.exitCode(), 1);
    // The exit code is 1 even though "enabled" is printed: the entry was written, but success also
    // needs a run without a message.
    QCOMPARE(app.readAllStandardOutput(), QByteArray("enabled\n"));
    QCOMPARE(app.readAllStandardError(),
             QByteArray("Could not apply the login recovery setting to the helper. Quit and reopen Tavlin Connect.\n"));
  }
};

}  // namespace tavlin::connect::app

// A core application is enough, so the tests run without a display. The moc output has to be
// included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tavlin::connect::app::LoginRecoveryTest)
#include "login_recovery_test.moc"
