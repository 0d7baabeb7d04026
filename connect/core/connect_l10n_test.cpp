/*
 * Checks language codes, the choice of a default language, the settings store and the translated
 * texts. The tests steer the code through process-wide state, namely environment variables and the
 * store given to useSettings(), so they cannot run in parallel within one process. The last test
 * reads the embedded JSON directly rather than through t(), which would hide a missing row behind
 * its English fallback.
 */
#include "connect_l10n.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

// Declared by hand at global scope, matching the declaration in connect_l10n.cpp; inside the
// namespace it would name a different function and fail to link.
std::optional<std::string_view> embeddedConnectTexts(std::string_view file);

namespace tavlin::connect {
namespace {

// Exposes its map, so a test can plant a value without going through setCurrent().
class FakeSettings final : public LanguageSettings {
 public:
  std::map<std::string, std::string> values;
  int writes = 0;
  std::optional<std::string> read(std::string_view key) const override {
    auto it = values.find(std::string(key));
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void write(std::string_view key, const std::string& value) override {
    ++writes;
    values[std::string(key)] = value;
  }
};

TEST(ConnectLanguage, CodesAreExactAndNamesAreTheirOwn) {
  EXPECT_EQ(languageFromCode("ko"), ConnectLanguage::ko);
  EXPECT_EQ(languageFromCode("KO"), std::nullopt);
  EXPECT_EQ(languageFromCode("pt-BR"), std::nullopt);
  EXPECT_EQ(languageFromCode(""), std::nullopt);
  EXPECT_EQ(displayName(ConnectLanguage::ko), "한국어");
  EXPECT_EQ(displayName(ConnectLanguage::pt), "Português");
  for (ConnectLanguage l : kAllLanguages) EXPECT_EQ(languageFromCode(code(l)), l);
}

TEST(ConnectL10n, SystemDefaultTakesTheFirstKnownLanguage) {
  using L = ConnectLanguage;
  // "zh-Hans" is unknown and passed over, so "pt-BR" decides; "fr_CA" wins over "de" by order
  // alone. Upper case, a leading separator and an empty list are covered too.
  const std::pair<std::vector<std::string>, L> cases[] = {
      {{"zh-Hans", "pt-BR"}, L::pt}, {{"en_GB"}, L::en}, {{"zh", "ru"}, L::en}, {{}, L::en},
      {{"KO-kr"}, L::ko},            {{"-ja"}, L::ja},   {{"fr_CA", "de"}, L::fr},
  };
  for (const auto& [preferred, expected] : cases) EXPECT_EQ(ConnectL10n::systemDefault(preferred), expected);
}

TEST(ConnectL10n, PreferredLanguagesComeFromTheEnvironment) {
  ::setenv("LANGUAGE", "zh_CN:de_DE", 1);
  ::setenv("LANG", "ja_JP.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // LANGUAGE comes first and is split at the colon; LANG follows, cut at the dot. Since "zh" is
  // not supported, German is the default until LANGUAGE is removed.
  EXPECT_EQ(ConnectL10n::systemPreferredLanguages(), (std::vector<std::string>{"zh_CN", "de_DE", "ja_JP"}));
  EXPECT_EQ(ConnectL10n::systemDefault(), ConnectLanguage::de);
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(ConnectL10n::systemDefault(), ConnectLanguage::ja);
}

TEST(ConnectL10n, CurrentReadsTheStoreAndIgnoresUnknownCodes) {
  auto settings = std::make_shared<FakeSettings>();
  ConnectL10n::useSettings(settings);
  ::setenv("LANG", "es_ES.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  EXPECT_EQ(ConnectL10n::current(), ConnectLanguage::es);
  // Codes are matched exactly, so an upper-case code counts as unknown and the environment still
  // decides.
  settings->values[std::string(ConnectL10n::storageKey)] = "FR";
  EXPECT_EQ(ConnectL10n::current(), ConnectLanguage::es);
  ConnectL10n::setCurrent(ConnectLanguage::fr);
  EXPECT_EQ(settings->values["tavlin-connect-lang"], "fr");
  EXPECT_EQ(ConnectL10n::current(), ConnectLanguage::fr);
  // The store outlives the test, so a fresh one is installed to keep the French choice from
  // leaking into later tests.
  ConnectL10n::useSettings(std::make_shared<FakeSettings>());
}

TEST(ConnectL10n, LookupByEnglishText) {
  using L = ConnectLanguage;
  EXPECT_EQ(ConnectL10n::t("Close", "닫기", L::ko), "닫기");
  EXPECT_EQ(ConnectL10n::t("Close", "닫기", L::en), "Close");
  const std::pair<L, const char*> examples[] = {{L::ja, "閉じる"}, {L::es, "Cerrar"}, {L::de, "Schließen"},
                                                {L::pt, "Fechar"}, {L::fr, "Fermer"}};
  for (const auto& [lang, text] : examples) EXPECT_EQ(ConnectL10n::t("Close", "닫기", lang), text);
  EXPECT_EQ(ConnectL10n::t("Copied", "복사됨", L::fr), "Copié");
  EXPECT_EQ(ConnectL10n::t("Try again", "다시 시도", L::de), "Erneut versuchen");
  EXPECT_EQ(ConnectL10n::t("Expanded", "펼침", L::ja), "展開済み");
  // A missing row gives the English text even for Japanese, while Korean never depends on the
  // table.
  EXPECT_EQ(ConnectL10n::t("Not in the table", "표에 없음", L::ja), "Not in the table");
  EXPECT_EQ(ConnectL10n::t("Not in the table", "표에 없음", L::ko), "표에 없음");
}

TEST(ConnectL10n, EveryLanguageHasAllRowsTranslated) {
  const auto table = nlohmann::json::parse(*embeddedConnectTexts("connect_i18n.json"));
  for (const char* lang : {"ja", "es", "de", "pt", "fr"}) {
    // The count is exact: adding or removing a text means updating all five languages and this
    // number together.
    ASSERT_EQ(table[lang].size(), 67u) << lang;
    for (auto row = table[lang].begin(); row != table[lang].end(); ++row) {
      EXPECT_FALSE(row.value().get<std::string>().empty());
      // A value equal to its key is taken as a text left untranslated.
      EXPECT_NE(row.key(), row.value().get<std::string>()) << lang << ": " << row.key();
    }
  }
}

}  // namespace
}  // namespace tavlin::connect
