/*
 * Decides which of the seven languages is in force and finds texts in it. The choice is read as a
 * short code from a replaceable settings store; a missing or unknown code leads on to the
 * process's environment and from there to English. Texts take another path: English and Korean
 * come straight from the caller, while the other five are looked up in a table parsed once from
 * embedded JSON. The store pointer is shared by all threads and is read or replaced only under
 * settingsMu.
 */
#include "connect_l10n.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text.h"

// Generated into the build from connect_i18n.json.
std::optional<std::string_view> embeddedConnectTexts(std::string_view file);

namespace tavlin::connect {
namespace {

struct LanguageInfo {
  ConnectLanguage language;
  std::string_view code;
  std::string_view name;
};

// info() searches this list without checking for the end, so each ConnectLanguage value needs a
// row. The codes are also the stored values and the top-level keys of the translation table;
// changing one would orphan saved choices and translations.
constexpr LanguageInfo kLanguages[] = {
    {ConnectLanguage::en, "en", "English"}, {ConnectLanguage::ko, "ko", "한국어"},
    {ConnectLanguage::ja, "ja", "日本語"},   {ConnectLanguage::es, "es", "Español"},
    {ConnectLanguage::de, "de", "Deutsch"}, {ConnectLanguage::pt, "pt", "Português"},
    {ConnectLanguage::fr, "fr", "Français"},
};

const LanguageInfo& info(ConnectLanguage language) {
  return *std::find_if(std::begin(kLanguages), std::end(kLanguages),
                       [&](const LanguageInfo& i) { return i.language == language; });
}

class MemorySettings final : public LanguageSettings {
 public:
  std::optional<std::string> read(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view key, const std::string& value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = value;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Guards the pointer in settingsSlot(), not the store behind it; a store used from several threads
// does its own locking, as MemorySettings does.
std::mutex settingsMu;
std::shared_ptr<LanguageSettings>& settingsSlot() {
  static std::shared_ptr<LanguageSettings> settings = std::make_shared<MemorySettings>();
  return settings;
}

// Copies the pointer under the lock, so the store is called unlocked and stays alive even if
// useSettings() replaces it meanwhile.
std::shared_ptr<LanguageSettings> settings() {
  std::lock_guard lock(settingsMu);
  return settingsSlot();
}

using Table = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// Built once, on first use, from the embedded table.
const Table& table() {
  static const Table built = [] {
    Table t;
    const auto text = embeddedConnectTexts("connect_i18n.json");
    if (!text) return t;
    // With exceptions off, malformed JSON yields a discarded value, which is not an object; the
    // table then stays empty and t() falls back to English.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return t;
    for (auto lang = parsed.begin(); lang != parsed.end(); ++lang) {
      if (!lang->is_object()) continue;
      for (auto row = lang->begin(); row != lang->end(); ++row) {
        if (row->is_string()) t[lang.key()][row.key()] = row->get<std::string>();
      }
    }
    return t;
  }();
  return built;
}

}  // namespace

std::optional<ConnectLanguage> languageFromCode(std::string_view c) {
  for (const LanguageInfo& i : kLanguages) {
    if (i.code == c) return i.language;
  }
  return std::nullopt;
}

std::string_view code(ConnectLanguage language) { return info(language).code; }
std::string_view displayName(ConnectLanguage language) { return info(language).name; }

namespace ConnectL10n {

// Values in the old store are not carried over. The pointer must not be null, since current() and
// setCurrent() dereference it unchecked.
void useSettings(std::shared_ptr<LanguageSettings> s) {
  std::lock_guard lock(settingsMu);
  settingsSlot() = std::move(s);
}

ConnectLanguage current() {
  if (auto stored = settings()->read(storageKey)) {
    if (auto language = languageFromCode(*stored)) return *language;
  }
  return systemDefault();
}

void setCurrent(ConnectLanguage language) { settings()->write(storageKey, std::string(code(language))); }

ConnectLanguage systemDefault(const std::vector<std::string>& preferred) {
  for (std::string entry : preferred) {
    entry = asciiLower(entry);
    const size_t start = entry.find_first_not_of("-_");
    if (start == std::string::npos) continue;
    // "pt-br" gives "pt" and "-ja", with start at 1, gives "ja". When no separator follows, the
    // length is computed from npos and substr simply stops at the end.
    const std::string first = entry.substr(start, entry.find_first_of("-_", start) - start);
    if (auto language = languageFromCode(first)) return *language;
  }
  return ConnectLanguage::en;
}

std::vector<std::string> systemPreferredLanguages() {
  std::vector<std::string> out;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      // A colon at position 0 marks an empty item, as in "de::fr", which is dropped.
      if (colon != 0) out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      // "de_DE.UTF-8@euro": the language and region only
      std::string v = value;
      v = v.substr(0, v.find_first_of(".@"));
      // These two locale names stand for no particular language, so they must not count as a
      // preference.
      if (v != "C" && v != "POSIX") out.push_back(v);
    }
  }
  return out;
}

ConnectLanguage systemDefault() { return systemDefault(systemPreferredLanguages()); }

std::string t(std::string_view english, std::string_view korean, ConnectLanguage language) {
  if (language == ConnectLanguage::ko) return std::string(korean);
  if (language == ConnectLanguage::en) return std::string(english);
  const Table& all = table();
  if (auto lang = all.find(std::string(code(language))); lang != all.end()) {
    if (auto row = lang->second.find(std::string(english)); row != lang->second.end()) return row->second;
  }
  return std::string(english);
}

}  // namespace ConnectL10n
}  // namespace tavlin::connect
