#include "control/translate.h"

#include <gtest/gtest.h>

#include "base/json.h"

std::optional<std::string_view> embeddedMessages(std::string_view file);

namespace tavlin::control {
namespace {

const MessageCatalog& catalog() {
  static const MessageCatalog c = MessageCatalog::load().value();
  return c;
}

struct LocalizeCase {
  const char* name;
  std::optional<std::string> language;
  std::string message;
  std::string expected;
};

class Localize : public testing::TestWithParam<LocalizeCase> {};

TEST_P(Localize, Translates) {
  EXPECT_EQ(catalog().localize(GetParam().language, GetParam().message), GetParam().expected);
}

const std::string kReady = "원본 서버의 HTTPS 인증서를 확인했습니다. 휴대폰에서 Wi-Fi와 VPN을 끄고 접속해 보세요.";
const std::string kGuide = "연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요.";

INSTANTIATE_TEST_SUITE_P(
    Rules, Localize,
    testing::Values(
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
        LocalizeCase{"composite_falls_back_to_english_in_japanese", "ja",
                     "음악 폴더 서버를 시작할 수 없습니다: 음악 서버가 종료됐습니다.",
                     "Could not start the music folder server: The music folder server stopped."}),
    [](const auto& info) { return info.param.name; });

TEST(RequestLang, ReadsTheFirstLanguage) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"  ", std::nullopt}, {"en-US,en;q=0.9", "en"},
      {"ja", "ja"},                 {"zh-CN", "en"},       {" KO-kr ", "ko"},    {"pt_BR", "pt"},
      {"fr;q=0.8", "fr"},           {"*", "en"},           {"de-DE, en", "de"},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(requestLang(header), expected) << header.value_or("(none)");
}

TEST(Catalog, EveryLanguageTranslatesEveryEnglishMessageWithRealText) {
  const Json table = Json::parse(*embeddedMessages("messages_i18n.json"));
  for (const char* lang : {"ja", "es", "de", "pt", "fr"}) {
    ASSERT_TRUE(table.contains(lang)) << lang;
    EXPECT_EQ(table[lang].size(), 105u) << lang;
    size_t copies = 0;
    for (auto row = table[lang].begin(); row != table[lang].end(); ++row) {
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
  EXPECT_TRUE(broken.error().message().starts_with("invalid messages_i18n.json: [json.exception.parse_error"))
      << broken.error().message();
  EXPECT_FALSE(MessageCatalog::parse(R"({"ja":[]})"));
}

}  // namespace
}  // namespace tavlin::control
