/*
 * Checks the setup window's decision functions without opening a window: which addresses its view
 * may visit, which link targets may leave for the browser, and which language script and
 * destination names it produces. Each _data slot fills a table, and the slot of the same name runs
 * once per row, fetching the values by column name. The policy rows are all judged against the
 * same fixed session, so a differing result comes from the row's own values.
 */
#include <QTest>

#include "setup_window.h"

namespace tavlin::connect::app {
namespace {

const std::string kToken(43, 'T');
// Host and port must match the address in session(), since most rows are built from this page and
// compared with that session.
const QString kPage = "http://127.0.0.1:40123/";

// The parse result is dereferenced unchecked, so this address must stay one that parse accepts.
DirectHostSession session() { return *DirectHostSession::parse("http://127.0.0.1:40123/#" + kToken); }

}  // namespace

class SetupPolicyTest : public QObject {
  Q_OBJECT

 private slots:
  void theViewStaysOnTheHostsPages_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("mainFrame");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("setup page") << kPage << true << true;
    QTest::newRow("with the token") << kPage + "#" + QString::fromStdString(kToken) << true << true;
    QTest::newRow("editor page") << "http://127.0.0.1:40123/editor" << true << true;
    // The same address as the first row, so the refusal comes from the frame flag alone.
    QTest::newRow("in a frame") << kPage << false << false;
    QTest::newRow("the API") << "http://127.0.0.1:40123/api/status" << true << false;
    QTest::newRow("another port") << "http://127.0.0.1:40124/" << true << false;
    QTest::newRow("a query") << kPage + "?x=1" << true << false;
    // The token passes as a fragment above, so this row shows that the text after # is compared,
    // not ignored.
    QTest::newRow("another fragment") << kPage + "#elsewhere" << true << false;
    QTest::newRow("credentials") << "http://a:b@127.0.0.1:40123/" << true << false;
    QTest::newRow("outside") << "https://music.lab-home.net/" << true << false;
    QTest::newRow("nothing") << "" << true << false;
  }
  void theViewStaysOnTheHostsPages() {
    QFETCH(QString, url);
    QFETCH(bool, mainFrame);
    QFETCH(bool, allowed);
    QCOMPARE(allowsNavigation(session(), QUrl(url), mainFrame), allowed);
  }

  void newWindowLinksGoToTheBrowser_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("userInitiated");
    QTest::addColumn<bool>("opens");
    QTest::newRow("https link") << kPage << "https://music.lab-home.net/help" << true << true;
    QTest::newRow("http link") << kPage << "http://music.lab-home.net/help" << true << true;
    QTest::newRow("not activated by the user") << kPage << "https://music.lab-home.net/" << false << false;
    // The target would pass by itself; the source page is what fails here.
    QTest::newRow("from a page that is not the host's") << "https://music.lab-home.net/" << "https://x.lab-home.net/"
                                                       << true << false;
    QTest::newRow("with a fragment") << kPage << "https://music.lab-home.net/#top" << true << false;
    QTest::newRow("with credentials") << kPage << "https://a:b@music.lab-home.net/" << true << false;
    QTest::newRow("another scheme") << kPage << "file:///etc/passwd" << true << false;
    QTest::newRow("javascript") << kPage << "javascript:alert(1)" << true << false;
  }
  void newWindowLinksGoToTheBrowser() {
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(bool, userInitiated);
    QFETCH(bool, opens);
    QCOMPARE(opensInBrowser(session(), QUrl(source), QUrl(target), userInitiated), opens);
  }

  void theLanguageIsSetBeforeThePageRuns() {
    QCOMPARE(languageScriptSource(ConnectLanguage::ko),
             "try { localStorage.setItem('tavlin-connect-lang', 'ko'); } catch (e) {}");
    QCOMPARE(rawValue(SetupDestination::connection), "connection");
    QCOMPARE(rawValue(SetupDestination::editor), "editor");
  }
};

}  // namespace tavlin::connect::app

// The guiless main creates no GUI application, so the tested functions must work without widgets.
// The moc include below is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tavlin::connect::app::SetupPolicyTest)
#include "setup_policy_test.moc"
