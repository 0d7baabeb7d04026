/*
 * Checks the message catalogue in three ways. The parameterised cases compare single translations
 * word for word, and two table tests inspect the JSON that holds the further languages and how
 * broken input is refused. The last test reads the host's own source files, collects their string
 * literals and requires a translation for each Korean one that is not listed as an exception. The
 * catalogue tests share one catalogue that is loaded on first use and never changed, so they can
 * run in any order.
 */
#include "control/translate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/json.h"
#include "temp_dir.h"

// Declared at global scope, before the namespace opens, so that it names the global function. The
// table test uses it to read the raw JSON, which the catalogue keeps private.
std::optional<std::string_view> embeddedMessages(std::string_view file);

namespace tavlin::control {
namespace {

// A function-local static delays loading until a test asks for it, so the catalogue does not
// depend on the order in which global objects are initialised.
const MessageCatalog& catalog() {
  static const MessageCatalog c = MessageCatalog::load().value();
  return c;
}

struct LocalizeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::optional<std::string> language;
  std::string message;
  std::string expected;
};

class Localize : public ::testing::TestWithParam<LocalizeCase> {};

TEST_P(Localize, Translates) {
  EXPECT_EQ(catalog().localize(GetParam().language, GetParam().message), GetParam().expected);
}

// Two whole messages that cases below extend: kReady takes a suffix sentence, kGuide takes the
// cleanup detail. On its own, the same kind of cleanup detail stays Korean.
const std::string kReady = "원본 서버의 HTTPS 인증서를 확인했습니다. 휴대폰에서 Wi-Fi와 VPN을 끄고 접속해 보세요.";
const std::string kGuide = "연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요.";

// The cases pin how rules combine. A prefix rule translates its frame and then tries the rest: a
// known rest becomes "The music folder server stopped.", while "exit status 1" is kept as it is. A
// detail in parentheses is carried over only when the message before it is known, so the firewalld
// line turns German with its zone intact, but an unknown message with "(x)" stays Korean as a
// whole. Composed messages have no row in the other tables, which is why the Japanese case expects
// English.
INSTANTIATE_TEST_SUITE_P(
    Rules, Localize,
    ::testing::Values(
        LocalizeCase{"no_language_keeps_korean", std::nullopt, "허용되지 않은 접속입니다.", "허용되지 않은 접속입니다."},
        LocalizeCase{"korean_unchanged", "ko", "허용되지 않은 접속입니다.", "허용되지 않은 접속입니다."},
        LocalizeCase{"exact_row", "en", "허용되지 않은 접속입니다.", "Access denied."},
        LocalizeCase{"japanese_table", "ja", "허용되지 않은 접속입니다.", "アクセスが拒否されました。"},
        LocalizeCase{"german_table", "de", "외부 접속을 중지했습니다.", "Die Fernverbindung wurde beendet."},
        LocalizeCase{"unknown_stays_korean_even_in_english", "en", "알 수 없는 메시지", "알 수 없는 메시지"},
        LocalizeCase{"empty_stays_empty", "en", "", ""},
        LocalizeCase{"suffix_on_exact_row", "en", kReady + " 로그인 복구 설정을 저장할 수 없습니다.",
                     "HTTPS certificate is ready. Turn off Wi-Fi and VPN on your phone and test playback. Could not save "
                     "login recovery settings."},
        LocalizeCase{"guide_prefix_with_cleanup", "en", kGuide + " 공유기 임대 정리, 운영체제 방화벽 규칙 정리 (x)를 확인하세요.",
                     "The connected network changed. Restart Direct Connect on the current network. router "
                     "port-forwarding cleanup, OS firewall rule cleanup (x) — please verify."},
        LocalizeCase{"cleanup_without_guide_prefix_stays_korean", "en", "공유기 임대 정리를 확인하세요.",
                     "공유기 임대 정리를 확인하세요."},
        LocalizeCase{"download_pattern", "en", "Navidrome 다운로드 실패 (HTTP 404)", "Failed to download Navidrome (HTTP 404)."},
        LocalizeCase{"listen_pattern", "en",
                     "이 컴퓨터의 TCP 14533 수신을 시작할 수 없습니다. 수신 권한과 포트를 사용하는 다른 앱을 확인하세요.",
                     "Could not listen on TCP 14533 on this computer. Check permissions or another app using that port."},
        LocalizeCase{"prefix_translates_rest", "en", "음악 폴더 서버를 시작할 수 없습니다: 음악 서버가 종료됐습니다.",
                     "Could not start the music folder server: The music folder server stopped."},
        LocalizeCase{"prefix_keeps_untranslatable_rest", "en", "음악 폴더 서버를 시작할 수 없습니다: exit status 1",
                     "Could not start the music folder server: exit status 1"},
        LocalizeCase{"parenthesised_prefix", "en", "직접 연결 상태를 다시 확인한 뒤 시작하세요. (공인 IPv4가 변경되었습니다.)",
                     "Check the Direct Connect status and try again. (Your public IPv4 address changed.)"},
        LocalizeCase{"detail_kept_after_a_translated_message", "de",
                     "방화벽(firewalld)이 이 컴퓨터의 HTTPS 수신 포트를 막고 있으며 열 수 없습니다. 방화벽 설정에서 이 포트를 "
                     "허용하세요. (firewalld: zone home, TCP 443)",
                     "Die Firewall (firewalld) blockiert den HTTPS-Empfangsport dieses Computers, und er konnte nicht geöffnet "
                     "werden. Erlaube diesen Port in deinen Firewall-Einstellungen. (firewalld: zone home, TCP 443)"},
        LocalizeCase{"detail_after_an_unknown_message_stays_korean", "en", "알 수 없는 메시지 (x)", "알 수 없는 메시지 (x)"},
        LocalizeCase{"composite_falls_back_to_english_in_japanese", "ja",
                     "음악 폴더 서버를 시작할 수 없습니다: 음악 서버가 종료됐습니다.",
                     "Could not start the music folder server: The music folder server stopped."}),
    [](const auto& info) { return info.param.name; });

TEST(RequestLang, ReadsTheFirstLanguage) {
  // The first entry decides and its q weight is ignored. Spaces, letter case and the region after
  // '-' or '_' are dropped, so " KO-kr " gives "ko" and "pt_BR" gives "pt". A language without a
  // table, such as "zh-CN", gives "en", whereas a blank header gives none, which keeps the Korean
  // text.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"  ", std::nullopt}, {"en-US,en;q=0.9", "en"},
      {"ja", "ja"},                 {"zh-CN", "en"},       {" KO-kr ", "ko"},    {"pt_BR", "pt"},
      {"fr;q=0.8", "fr"},           {"*", "en"},           {"de-DE, en", "de"},
  };
  // The "(none)" label tells an absent header from an empty one when a case fails.
  for (const auto& [header, expected] : cases) EXPECT_EQ(requestLang(header), expected) << header.value_or("(none)");
}

TEST(Catalog, EveryLanguageTranslatesEveryEnglishMessageWithRealText) {
  // The raw table is read because localize() falls back to English, which would hide a row that is
  // missing.
  const Json table = Json::parse(*embeddedMessages("messages_i18n.json"));
  for (const char* lang : {"ja", "es", "de", "pt", "fr"}) {
    // Stops the test here, since indexing a constant JSON object with a missing key is undefined
    // behaviour.
    ASSERT_TRUE(table.contains(lang)) << lang;
    // The count is fixed, so a message added to the tables needs a row in all five languages and a
    // new number here.
    EXPECT_EQ(table[lang].size(), 106u) << lang;
    size_t copies = 0;
    for (auto row = table[lang].begin(); row != table[lang].end(); ++row) {
      // A value equal to its English key means the row was copied and not translated.
      if (row.key() == row.value().get<std::string>()) ++copies;
      // each key is an English text of the Korean table
      EXPECT_NE(catalog().localize("en", row.key()), "") << row.key();
    }
    EXPECT_EQ(copies, 0u) << lang << " has English copies standing in for translations";
  }
}

TEST(Catalog, BrokenTableIsRefusedWithParseMessage) {
  auto broken = MessageCatalog::parse("{not json");
  ASSERT_FALSE(broken);
  // Only the start is compared: the name of the table and the parser's error class. The rest is
  // the JSON library's own wording.
  EXPECT_TRUE(broken.error().message().starts_with("invalid messages_i18n.json: [json.exception.parse_error"))
      << broken.error().message();
  // Well-formed JSON of the wrong shape is refused too: a language must map to an object of rows,
  // not to an array.
  EXPECT_FALSE(MessageCatalog::parse(R"({"ja":[]})"));
}

}  // namespace
}  // namespace tavlin::control

namespace tavlin::control {
namespace {

// The string literals of a C++ source file, comments and character literals skipped.
std::vector<std::string> stringLiterals(const std::string& text) {
  // Each branch leaves i on the last character it consumed, and the loop's own increment steps
  // past it. A "//" inside a string is not taken for a comment, because the string branch has
  // already consumed it.
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (text[i] == '\'') {
      // A backslash moves i one further, so the quote in '\'' does not end the literal early.
      for (++i; i < text.size() && text[i] != '\''; ++i) i += text[i] == '\\';
    } else if (text.compare(i, 3, "R\"(") == 0) {
      // Must be tested before the plain quote, or the text would be read with escapes and end at
      // its first inner quote. Only raw strings without a delimiter are recognised.
      const size_t end = text.find(")\"", i + 3);
      out.push_back(text.substr(i + 3, end - i - 3));
      i = end + 1;
    } else if (text[i] == '"') {
      std::string literal;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Drops the backslash and keeps the character after it, so \" becomes a plain quote and \n
        // becomes the letter n. Adjacent literals are collected as separate entries.
        if (text[i] == '\\') ++i;
        literal += text[i];
      }
      out.push_back(literal);
    }
  }
  return out;
}

// In UTF-8 the syllables run from EA B0 80 to ED 9E A3. Continuation bytes lie between 80 and BF,
// so they cannot be mistaken for one of these lead bytes.
bool korean(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xea && b <= 0xed;  // lead bytes of the Hangul syllables block
  });
}

// Every Korean text in the packages whose messages reach the control API is a message the
// catalogue translates, and stands in the code once: a typo, or a message written without its
// translation, would otherwise reach the page in Korean with every other test green.
TEST(MessageCatalog, EveryKoreanMessageInTheCodeTranslatesAndIsWrittenOnce) {
  namespace fs = std::filesystem;
  // The cleanup notice is translated as the tail of a guide; on its own, after a stop, it stays as
  // written, as does any other message it follows.
  const char* const kGuideWithNotice =
      "연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요. 공유기 임대 정리, 운영체제 방화벽 규칙 "
      "정리 (timeout)를 확인하세요.";
  // Texts that are only part of a message, with a whole message they make.
  const std::map<std::string, std::string> partOf = {
      {"Navidrome 다운로드 실패 (HTTP ", "Navidrome 다운로드 실패 (HTTP 404)"},
      {"음악 폴더 서버를 시작할 수 없습니다: %w", "음악 폴더 서버를 시작할 수 없습니다: 음악 폴더를 찾을 수 없습니다."},
      {"이 컴퓨터의 TCP %d 수신을 시작할 수 없습니다. 수신 권한과 포트를 사용하는 다른 앱을 확인하세요.",
       "이 컴퓨터의 TCP 14533 수신을 시작할 수 없습니다. 수신 권한과 포트를 사용하는 다른 앱을 확인하세요."},
      {"공유기의 자동 설정 결과를 확인할 수 없습니다. 네트워크와 공유기 상태를 확인한 뒤 다시 시도하세요. (%w)",
       "공유기의 자동 설정 결과를 확인할 수 없습니다. 네트워크와 공유기 상태를 확인한 뒤 다시 시도하세요. (timeout)"},
      {"원본 서버의 HTTPS 인증서를 준비할 수 없습니다. (%w)", "원본 서버의 HTTPS 인증서를 준비할 수 없습니다. (timeout)"},
      {"직접 연결 상태를 다시 확인한 뒤 시작하세요. (", "직접 연결 상태를 다시 확인한 뒤 시작하세요. (timeout)"},
      {"저장한 음악 폴더 설정을 확인하고 다시 시작하세요. (%w)", "저장한 음악 폴더 설정을 확인하고 다시 시작하세요. (timeout)"},
      {"공유기 임대 정리", kGuideWithNotice},
      {"운영체제 방화벽 규칙 정리 (", kGuideWithNotice},
      {"를 확인하세요.", kGuideWithNotice},
      {" 로그인 복구 설정을 저장할 수 없습니다.",
       "원본 서버의 HTTPS 인증서를 확인했습니다. 휴대폰에서 Wi-Fi와 VPN을 끄고 접속해 보세요. 로그인 복구 설정을 저장할 수 없습니다."},
  };
  // The folder chooser's own title: the chooser table gives it in the desktop's language.
  const std::set<std::string> notMessages = {"음악 폴더 선택"};
  // Messages that the rules compose (a frame, a guide with its cleanup detail, a number):
  // English is as far as they go; the other languages show the English text.
  const std::set<std::string> englishOnly = {
      "현재 LAN 경로를 확인할 수 없습니다. 유선 또는 Wi-Fi 연결을 확인한 뒤 다시 시작하세요.",
      "연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요.",
      "이 컴퓨터의 LAN 주소가 공인 IPv4로 변경되었습니다. 직접 연결을 다시 시작하세요.",
  };

  std::map<std::string, std::string> firstSeen;
  size_t checked = 0;
  for (const char* package : {"control", "connection", "hostctl", "library", "origin", "lan", "router", "firewall", "editor"}) {
    // Looks only at files directly in each package directory, not in its subdirectories.
    for (const auto& entry : fs::directory_iterator(fs::path(TAVLIN_SOURCE_DIR) / "host" / package)) {
      const std::string name = entry.path().filename().string();
      // translate.cpp is left out because it holds the Korean texts as the source side of the
      // translation, which would count as second copies.
      if (name.ends_with("_test.cpp") || name == "translate.cpp" || !(name.ends_with(".cpp") || name.ends_with(".h"))) continue;
      for (const std::string& literal : stringLiterals(tavlin::testing::readFileText(entry.path()))) {
        if (!korean(literal) || notMessages.contains(literal)) continue;
        const std::string where = std::string(package) + "/" + name;
        ++checked;
        auto [seen, fresh] = firstSeen.emplace(literal, where);
        // A repeat is reported with both places, and the scan goes on, so one run lists all of
        // them.
        EXPECT_TRUE(fresh) << "written twice, in " << seen->second << " and " << where << ": " << literal;
        // A fragment is swapped for a whole message that it forms, since the rules match complete
        // messages. The fragment ending in "(HTTP " is tested as the message with 404 in it.
        const auto whole = partOf.find(literal);
        const std::string message = whole == partOf.end() ? literal : whole->second;
        const std::string english = catalog().translateToEnglish(message);
        // translateToEnglish() returns its input when no rule applies, so Korean left in the
        // result means that a translation is missing.
        EXPECT_FALSE(korean(english)) << where << ": no English for " << message;
        if (whole != partOf.end() || englishOnly.contains(literal)) continue;
        for (const char* language : {"ja", "es", "de", "pt", "fr"}) {
          // localize() answers in English when the language has no row, so a result equal to the
          // English text reveals the gap.
          EXPECT_NE(catalog().localize(std::string(language), message), english)
              << where << ": no " << language << " text for " << english;
        }
      }
    }
  }
  EXPECT_GT(checked, 50u);  // the scan found the sources
}

}  // namespace
}  // namespace tavlin::control
