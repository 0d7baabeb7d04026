// The languages of Tavlin Connect and the lookup of its texts. Every place of use writes its text
// in English and Korean; the five other languages come from a table keyed by the English text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::connect {

enum class ConnectLanguage { en, ko, ja, es, de, pt, fr };

inline constexpr ConnectLanguage kAllLanguages[] = {ConnectLanguage::en, ConnectLanguage::ko, ConnectLanguage::ja,
                                                    ConnectLanguage::es, ConnectLanguage::de, ConnectLanguage::pt,
                                                    ConnectLanguage::fr};

// Exact, case-sensitive: "ko" is Korean, "KO" is no language.
std::optional<ConnectLanguage> languageFromCode(std::string_view code);
std::string_view code(ConnectLanguage language);
// The language's own name for itself ("한국어", "Deutsch", ...).
std::string_view displayName(ConnectLanguage language);

// Where the chosen language is kept (the app backs it with its settings store).
class LanguageSettings {
 public:
  virtual ~LanguageSettings() = default;
  virtual std::optional<std::string> read(std::string_view key) const = 0;
  virtual void write(std::string_view key, const std::string& value) = 0;
};

namespace ConnectL10n {

inline constexpr std::string_view storageKey = "tavlin-connect-lang";

// The store that current() and setCurrent() use; until one is given, a store in memory.
void useSettings(std::shared_ptr<LanguageSettings> settings);

// The stored language if its code names one, else systemDefault().
ConnectLanguage current();
void setCurrent(ConnectLanguage language);

// The first of the preferred languages that is one of ours ("pt-BR" counts as "pt"), else English.
ConnectLanguage systemDefault(const std::vector<std::string>& preferred);
// The same for this process's preferred languages: LANGUAGE (a colon-separated list), then
// LC_ALL, LC_MESSAGES and LANG.
ConnectLanguage systemDefault();
std::vector<std::string> systemPreferredLanguages();

// The text in `language`: Korean and English as given, the others from the table (English
// when the table has no entry).
std::string t(std::string_view english, std::string_view korean, ConnectLanguage language);

}  // namespace ConnectL10n
}  // namespace tavlin::connect
