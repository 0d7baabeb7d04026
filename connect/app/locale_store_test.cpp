/*
 * Follows one process-wide store from the system's languages to a stored choice, with the settings
 * file in a temporary folder. The slots run in the order they are declared and build on each
 * other: the first two need a store with no choice yet, the third makes one.
 */
#include "locale_store.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace tavlin::connect::app {

// The store is created once per process: its first use here follows the system's languages
// (LANGUAGE=pt_BR:de, set before it exists).
class LocaleStoreTest : public QObject {
  Q_OBJECT

  QTemporaryDir config_;
  QString settingsPath() const { return config_.filePath("Tavlin Connect/settings.ini"); }

 private slots:
  void initTestCase() {
    // Both variables must be set before the first shared(), which reads the setting and fixes the
    // starting language.
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    qputenv("LANGUAGE", "zh_CN:pt_BR:de");
  }

  void withoutAChoiceTheSystemLanguagesDecide() {
    // zh_CN is passed over, and pt_BR, next in the list, gives pt.
    QCOMPARE(ConnectLocaleStore::shared().language(), ConnectLanguage::pt);
    QVERIFY(!QFileInfo::exists(settingsPath()));
    QCOMPARE(ConnectLocaleStore::shared().t("Close", "닫기"), "Fechar");
  }

  void choosingTheCurrentLanguageWritesNothing() {
    QSignalSpy changed(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged);
    ConnectLocaleStore::shared().setLanguage(ConnectLanguage::pt);
    QCOMPARE(changed.size(), 0);
    QVERIFY(!QFileInfo::exists(settingsPath()));
  }

  void aChoiceIsStoredAndAnnounced() {
    QSignalSpy changed(&ConnectLocaleStore::shared(), &ConnectLocaleStore::languageChanged);
    ConnectLocaleStore::shared().setLanguage(ConnectLanguage::ko);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(ConnectLocaleStore::shared().t("Close", "닫기"), "닫기");
    QCOMPARE(SettingsLanguageStore().read(ConnectL10n::storageKey).value_or(""), "ko");
    QCOMPARE(ConnectL10n::current(), ConnectLanguage::ko);
  }

  void aCodeInCapitalsIsNoLanguage() {
    // Replaces the stored "ko"; the core reads the setting again, does not accept "KO" and falls
    // back to the system's languages.
    SettingsLanguageStore().write(ConnectL10n::storageKey, "KO");
    QCOMPARE(ConnectL10n::current(), ConnectLanguage::pt);
  }
};

}  // namespace tavlin::connect::app

QTEST_GUILESS_MAIN(tavlin::connect::app::LocaleStoreTest)
#include "locale_store_test.moc"
