/*
 * Drives ConnectionModel through its public interface, mostly against a PingNavidrome server that
 * the test itself starts. The usual path is to fill the form, set the consent, call check() and
 * poll status() until the outcome is in. The polling macros run the event loop while they wait, so
 * a result that comes after check() has returned can be delivered. Cases that must end inside
 * check() compare the status directly instead, and that difference is part of what they test.
 */
#include "connection_model.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>

#include "app_test_support.h"
#include "connection_error.h"

namespace tavlin::connect::app {
namespace {

using testing::PingNavidrome;
using Kind = ConnectionModel::Status::Kind;
using Purpose = ConnectionModel::Purpose;

// Expected messages come from the same description() table as the errors, so a row pins which
// error is reported, not its wording.
QString text(ConnectionError error) { return QString::fromStdString(description(error, ConnectLanguage::en)); }

// Sets the address first. Consent has to be given after this call, because a new address withdraws
// it.
void fill(ConnectionModel& model, const QString& address, const QString& password = "secret") {
  model.setAddress(address);
  model.setUsername("alice");
  model.setPassword(password);
}

}  // namespace

class ConnectionModelTest : public QObject {
  Q_OBJECT

 private slots:
  // A failure's message is fixed in the language current when it fails, and text() always asks for
  // English, so the two match only with this set.
  void initTestCase() { ConnectL10n::setCurrent(ConnectLanguage::en); }

  void consentAndCanCheck_data() {
    QTest::addColumn<bool>("phone");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("requiresConsent");
    QTest::addColumn<bool>("canCheckWithoutConsent");
    QTest::newRow("plain HTTP on loopback") << false << "http://127.0.0.1:4533" << false << true;
    QTest::newRow("plain HTTP on a LAN address") << false << "http://192.168.1.20:4533" << true << false;
    // A name over plain HTTP asks for no consent and may start a check; check() itself then fails
    // it with httpsRequired.
    QTest::newRow("plain HTTP on a name") << false << "http://music.lab-home.net" << false << true;
    QTest::newRow("HTTPS on loopback") << false << "https://127.0.0.1:4533" << false << true;
    // Whitespace alone counts as no address, so here canCheck() is false although no consent is
    // missing.
    QTest::newRow("blank address") << false << " \n\t" << false << false;
    QTest::newRow("phone never asks for consent") << true << "http://192.168.1.20:4533" << false << true;
  }
  void consentAndCanCheck() {
    QFETCH(bool, phone);
    QFETCH(QString, address);
    QFETCH(bool, requiresConsent);
    QFETCH(bool, canCheckWithoutConsent);
    ConnectionModel model(phone ? Purpose::phone : Purpose::management);
    fill(model, address);
    QCOMPARE(model.requiresPrivateHTTPConsent(), requiresConsent);
    QCOMPARE(model.canCheck(), canCheckWithoutConsent);
    // Consent must be the only thing still missing in these rows: giving it makes canCheck() true
    // with no other edit.
    if (requiresConsent) {
      model.setAllowPrivateHTTP(true);
      QVERIFY(model.canCheck());
    }
  }

  void blankCredentialsCannotCheck() {
    ConnectionModel model(Purpose::management);
    fill(model, "https://music.lab-home.net");
    // A user name of spaces counts as blank, unlike the password of one space below.
    model.setUsername("  ");
    QVERIFY(!model.canCheck());
    model.setUsername("alice");
    model.setPassword("");
    QVERIFY(!model.canCheck());
    model.setPassword(" ");  // a password is taken as typed, spaces included
    QVERIFY(model.canCheck());
  }

  void anotherAddressWithdrawsTheConsent() {
    ConnectionModel model(Purpose::management);
    fill(model, "http://192.168.1.20:4533");
    model.setAllowPrivateHTTP(true);
    // Consent covers one address only: going from .20 to .21 clears the flag, and the new private
    // address cannot be checked until it is given again.
    model.setAddress("http://192.168.1.21:4533");
    QVERIFY(!model.allowPrivateHTTP());
    QVERIFY(!model.canCheck());
  }

  void managementCheckReachesConnected() {
    PingNavidrome server;
    ConnectionModel model(Purpose::management);
    // The slash added here must be gone from the endpoint compared below, which is the canonical
    // form.
    fill(model, server.loopbackURL() + "/");
    // Given before the check so that setting true again after it is no change and keeps the
    // result.
    model.setAllowPrivateHTTP(true);
    model.check();
    // The status is already checking when check() returns, and canCheck() stays false until the
    // outcome is in.
    QCOMPARE(model.status().kind, Kind::checking);
    QVERIFY(!model.canCheck());
    QTRY_COMPARE_WITH_TIMEOUT(model.status().kind, Kind::connected, 20000);
    QCOMPARE(model.status().server, "Navidrome 0.53.3");
    QCOMPARE(model.status().endpoint, server.loopbackURL());
    QVERIFY(!model.phoneAddress());  // the management form never hands out an address
    QVERIFY(model.canCheck());

    // Typing the same values again keeps the result; a new value drops it.
    model.setUsername("alice");
    model.setAllowPrivateHTTP(true);
    QCOMPARE(model.status().kind, Kind::connected);
    model.setPassword("secret2");
    QCOMPARE(model.status().kind, Kind::idle);
  }

  void failedChecksSayWhy_data() {
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << QStringList{} << "wrong" << false << text(ConnectionError::authenticationFailed);
    QTest::newRow("not a Navidrome") << QStringList{"--kind", "other"} << "secret" << false
                                     << text(ConnectionError::incompatibleServer);
    QTest::newRow("nothing listens") << QStringList{} << "secret" << true << text(ConnectionError::unreachable);
  }
  void failedChecksSayWhy() {
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, password);
    QFETCH(bool, closed);
    QFETCH(QString, message);
    // Held in an optional so that the "nothing listens" row can end the server after its address
    // has been read; the check then goes to a port that was just given up.
    std::optional<PingNavidrome> server(std::in_place, serverArguments);
    const QString address = server->loopbackURL();
    if (closed) server.reset();
    ConnectionModel model(Purpose::management);
    fill(model, address, password);
    model.setAllowPrivateHTTP(true);
    model.check();
    QTRY_COMPARE_WITH_TIMEOUT(model.status().kind, Kind::failed, 20000);
    QCOMPARE(model.status().message, message);
  }

  void anEditDuringACheckWinsOverItsLateResult() {
    PingNavidrome server({"--delay", "1.5"});
    ConnectionModel model(Purpose::management);
    fill(model, server.loopbackURL());
    model.setAllowPrivateHTTP(true);
    model.check();
    QCOMPARE(model.status().kind, Kind::checking);
    // Waits until the server has counted the request, so the edit falls in the middle of the ping
    // and not before it was sent.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests(), 1, 10000);  // the ping is on its way
    model.setUsername("alicia");
    QCOMPARE(model.status().kind, Kind::idle);
    // 2.5 s outlasts the 1.5 s delay by a second, and qWait keeps the event loop running, so a
    // late result would be delivered and would show as a status other than idle.
    QTest::qWait(2500);  // the stand-in has answered the abandoned ping by now
    QCOMPARE(model.status().kind, Kind::idle);
  }

  void checkIsIgnoredWhileChecking() {
    PingNavidrome server({"--delay", "1"});
    ConnectionModel model(Purpose::management);
    fill(model, server.loopbackURL());
    model.setAllowPrivateHTTP(true);
    model.check();
    // The first check is still running, so this call must start nothing; the single request
    // counted at the end proves it.
    model.check();
    QTRY_COMPARE_WITH_TIMEOUT(model.status().kind, Kind::connected, 20000);
    QCOMPARE(server.requests(), 1);
  }

  void invalidAddressesFailWithoutARequest_data() {
    QTest::addColumn<bool>("phone");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");
    QTest::newRow("plain HTTP on a name") << false << "http://music.lab-home.net" << text(ConnectionError::httpsRequired);
    QTest::newRow("phone over plain HTTP") << true << "http://music.lab-home.net" << text(ConnectionError::httpsRequired);
    QTest::newRow("credentials in the address") << false << "https://bob:pw@music.lab-home.net"
                                                << text(ConnectionError::invalidAddress);
    QTest::newRow("a query") << true << "https://music.lab-home.net/?x=1" << text(ConnectionError::invalidAddress);
  }
  void invalidAddressesFailWithoutARequest() {
    QFETCH(bool, phone);
    QFETCH(QString, address);
    QFETCH(QString, message);
    ConnectionModel model(phone ? Purpose::phone : Purpose::management);
    fill(model, address);
    // canCheck() looks for blank fields and missing consent, not for a valid address, so these
    // inputs pass it and are refused by check().
    QVERIFY(model.canCheck());
    model.check();
    // At once: no task was started.
    QCOMPARE(model.status().kind, Kind::failed);
    QCOMPARE(model.status().message, message);
  }

  void phoneRefusesWhatIsNotPublic_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");
    // These addresses all use HTTPS, so the refusal comes from the phone form's demand for a
    // public address and not from the scheme.
    QTest::newRow("tunnel") << "https://music.trycloudflare.com" << text(ConnectionError::tunnelAddress);
    QTest::newRow("private address") << "https://192.168.1.20" << text(ConnectionError::nonPublicAddress);
    QTest::newRow("loopback") << "https://127.0.0.1:4533" << text(ConnectionError::nonPublicAddress);
  }
  void phoneRefusesWhatIsNotPublic() {
    QFETCH(QString, address);
    QFETCH(QString, message);
    ConnectionModel model(Purpose::phone);
    fill(model, address);
    model.check();
    // Polled, since this refusal may come after check() has returned.
    QTRY_COMPARE_WITH_TIMEOUT(model.status().kind, Kind::failed, 20000);
    QCOMPARE(model.status().message, message);
    QVERIFY(!model.phoneAddress());
  }

  // The lab world's public name, its certificate trusted by the system store: what a phone
  // would be given.
  void phoneCheckGivesTheCanonicalAddress() {
    PingNavidrome server({"--cert", testing::labFile("server.pem"), "--key", testing::labFile("server.key")},
                         "0.0.0.0:0");
    const QString canonical = "https://" + testing::labName() + ":" + QString::number(server.port());
    ConnectionModel model(Purpose::phone);
    // Typed with a capital scheme and a trailing slash; the address handed out has neither.
    fill(model, "HTTPS://" + testing::labName() + ":" + QString::number(server.port()) + "/");
    model.check();
    QTRY_COMPARE_WITH_TIMEOUT(model.status().kind, Kind::connected, 20000);
    QCOMPARE(model.phoneAddress().value_or(""), canonical);
    // Even the canonical spelling differs from what was typed, so it counts as an edit and drops
    // the verified address.
    model.setAddress(canonical);
    QVERIFY(!model.phoneAddress());
  }

  void phoneCheckFailsOnAnUntrustedCertificate() {
    // The stand-in's own certificate is not signed by the lab's authority for this name.
    PingNavidrome server({"--cert", testing::labFile("ca.pem"), "--key", testing::labFile("ca.key")}, "0.0.0.0:0");
    ConnectionModel model(Purpose::phone);
    fill(model, "https://" + testing::labName() + ":" + QString::number(server.port()));
    model.check();
    QTRY_COMPARE_WITH_TIMEOUT(model.status().kind, Kind::failed, 20000);
    QCOMPARE(model.status().message, text(ConnectionError::certificateError));
  }
};

}  // namespace tavlin::connect::app

// Runs on a QCoreApplication, so the tests have an event loop but need no display.
QTEST_GUILESS_MAIN(tavlin::connect::app::ConnectionModelTest)
#include "connection_model_test.moc"
