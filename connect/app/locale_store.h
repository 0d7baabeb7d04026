// The language the user chose, kept in the app's settings file and observed by every view.
#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "connect_l10n.h"

namespace tavlin::connect::app {

// The core's language setting, in a QSettings file under $XDG_CONFIG_HOME. A fresh QSettings per
// call: the core reads the setting from background threads too.
class SettingsLanguageStore final : public LanguageSettings {
 public:
  std::optional<std::string> read(std::string_view key) const override;
  void write(std::string_view key, const std::string& value) override;
};

class ConnectLocaleStore final : public QObject {
  Q_OBJECT

 public:
  // Created on first use, backed by the settings file.
  static ConnectLocaleStore& shared();

  ConnectLanguage language() const { return language_; }
  // Choosing the language that is already current writes nothing.
  void setLanguage(ConnectLanguage language);

  // The text in the current language.
  QString t(std::string_view english, std::string_view korean) const;

 signals:
  void languageChanged();

 private:
  ConnectLocaleStore();
  ConnectLanguage language_;
};

inline QString tr2(std::string_view english, std::string_view korean) {
  return ConnectLocaleStore::shared().t(english, korean);
}

}  // namespace tavlin::connect::app
