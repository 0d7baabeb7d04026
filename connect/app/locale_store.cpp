/*
 * Connects the core's language setting to a QSettings INI file and keeps a copy of the current
 * language for the views. A change goes to the core first, then to the copy, and is announced
 * last, so a slot finds both up to date.
 */
#include "locale_store.h"

#include <QSettings>

namespace tavlin::connect::app {
namespace {

QSettings settingsFile() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, "Tavlin Connect", "settings");
}

}  // namespace

std::optional<std::string> SettingsLanguageStore::read(std::string_view key) const {
  const QVariant value = settingsFile().value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void SettingsLanguageStore::write(std::string_view key, const std::string& value) {
  auto file = settingsFile();
  file.setValue(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())), QString::fromStdString(value));
  file.sync();
}

ConnectLocaleStore::ConnectLocaleStore() {
  // Must come before current(), which would otherwise not read this file.
  ConnectL10n::useSettings(std::make_shared<SettingsLanguageStore>());
  language_ = ConnectL10n::current();
}

ConnectLocaleStore& ConnectLocaleStore::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static ConnectLocaleStore* store = new ConnectLocaleStore;
  return *store;
}

void ConnectLocaleStore::setLanguage(ConnectLanguage language) {
  if (language == language_) return;
  ConnectL10n::setCurrent(language);
  language_ = language;
  emit languageChanged();
}

QString ConnectLocaleStore::t(std::string_view english, std::string_view korean) const {
  return QString::fromStdString(ConnectL10n::t(english, korean, language_));
}

}  // namespace tavlin::connect::app
