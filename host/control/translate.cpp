/*
 * Turns the host's Korean messages into the language of a request, with English as the middle
 * step. MessageCatalog::load passes the embedded JSON to parse, which fills the tables. localize
 * first calls translateToEnglish, which tries a whole-message lookup and then takes composed
 * messages apart, and next uses the English result as the key into the table of the wanted
 * language. Text that no rule knows passes through unchanged, and a missing translation falls back
 * to English. requestLang reduces an Accept-Language value to the short codes that localize
 * compares.
 */
#include "control/translate.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"

// Generated into the build from messages_i18n.json.
std::optional<std::string_view> embeddedMessages(std::string_view file);

namespace tavlin::control {
namespace {

// Every message the host writes, in Korean, and its English text.
const std::pair<std::string_view, std::string_view> kKoreanToEnglish[] = {
    {"허용되지 않은 접속입니다.", "Access denied."},
    {"데스크톱 앱에서 설정 화면을 다시 여세요.", "Reopen the setup window from the desktop app."},
    {"이 컴퓨터의 설정 화면에서 요청하세요.", "Send requests from the setup window on this computer."},
    {"편집 허용 여부를 선택하세요.", "Choose whether to allow file editing."},
    {"편집 권한을 해제하지 못했습니다.", "Could not revoke editing access."},
    {"로그인 복구 옵션을 확인하세요.", "Check the login recovery option."},
    {"주소 입력과 인증서 약관 동의를 확인하세요.", "Check the address and certificate terms agreement."},
    {"현재 연결 상태를 다시 확인하세요.", "Check the current connection status and try again."},
    {"직접 연결을 중지한 뒤 종료하세요.", "Stop Direct Connect before quitting."},
    {"외부 주소가 준비된 뒤 QR을 표시할 수 있습니다.", "QR code is available once the public HTTPS address is ready."},
    {"QR 이미지를 만들 수 없습니다.", "Could not generate the QR image."},
    {"직접 연결 주소를 다시 확인하세요.", "Check the Direct Connect address and try again."},
    {"현재 편집 키를 확인하세요.", "Check the current edit key."},
    {"JSON 요청이 필요합니다.", "A JSON request is required."},
    {"요청 내용을 확인하세요.", "Check the request body and try again."},
    {"지원하지 않는 요청입니다.", "Unsupported request method."},
    {"화면을 읽을 수 없습니다.", "Could not load the setup page."},
    {"Navidrome 설치에 동의한 뒤 음악 폴더를 연결하세요.", "Agree to download Navidrome before connecting a music folder."},
    {"음악 소스를 선택한 뒤 자동 연결을 시작하세요.", "Choose a music source, then start automatic setup."},
    {"현재 LAN 주소를 확인하고 있습니다.", "Checking the current LAN address…"},
    {"공인 IPv4 주소 또는 DNS 이름만 입력하세요.", "Enter only a public IPv4 address or a DNS hostname."},
    {"공인 IPv4 주소 또는 DNS 전용 호스트 이름을 확인하세요.", "Check that you entered a public IPv4 address or DNS-only hostname."},
    {"설정 중이거나 이미 연결되어 있습니다.", "Setup is already in progress or connected."},
    {"Tavlin Connect가 종료 중입니다.", "Tavlin Connect is shutting down."},
    {"이 컴퓨터에서 Navidrome을 확인하고 있습니다.", "Checking Navidrome on this computer…"},
    {"포트 전달에 사용할 현재 LAN 주소를 확인하고 있습니다.", "Checking the current LAN address for port forwarding…"},
    {"외부 접속을 중지했습니다.", "Remote connection stopped."},
    {"외부 연결을 닫고 추가한 규칙을 정리하고 있습니다.", "Closing remote access and cleaning up added rules…"},
    {"이 컴퓨터의 127.0.0.1:4533에서 Navidrome 응답을 확인할 수 없습니다. Navidrome을 실행하거나 음악 폴더를 선택하세요.", "No Navidrome response at 127.0.0.1:4533 on this computer. Start Navidrome or choose a music folder."},
    {"현재 네트워크의 공인 IPv4를 확인하고 있습니다.", "Detecting this network's public IPv4 address…"},
    {"운영체제 방화벽에서 HTTPS 수신을 준비하고 있습니다.", "Preparing OS firewall rules for HTTPS…"},
    {"인증서를 발급할 공인 주소를 확인하세요.", "Check the public address for certificate issuance."},
    {"원본 컴퓨터의 HTTPS 주소와 인증서를 준비하고 있습니다.", "Preparing the HTTPS address and certificate on this computer…"},
    {"공유기 설정을 바꾸기 전에 현재 공인 주소로 이 컴퓨터에 연결을 시도하고 있습니다.", "Testing whether the current public address already reaches this computer before changing router settings…"},
    {"기존 경로를 확인하지 못해 공유기에 HTTPS 포트 전달을 자동으로 요청하고 있습니다.", "No existing route found; requesting automatic HTTPS port forwarding from your router…"},
    {"공유기의 WAN 주소와 인터넷에서 확인한 주소를 대조하세요. 상위 공유기나 VPN 경로가 있는지 확인하세요.", "Your router's WAN address does not match your public IP. Check for an upstream router (double NAT) or an active VPN."},
    {"외부 TCP 443을 이미 다른 서비스가 사용하고 있습니다. 공유기에서 기존 서비스의 사용 여부를 확인하세요.", "External TCP port 443 is already used by another service on your router."},
    {"공유기의 WAN 주소가 공인 IPv4가 아닙니다. 상위 공유기의 네트워크 설정을 확인하거나 통신사에 공인 IPv4를 요청하세요.", "Your router's WAN address is not a public IPv4 (double NAT or CGNAT). Check your upstream router or ask your ISP for a public IPv4."},
    {"공인 IPv4 조회와 자동 포트 전달에 실패했습니다. 공유기 WAN에서 공인 IPv4를 확인한 뒤 주소를 입력하고 다시 시도하세요.", "Could not detect your public IPv4 or set up automatic port forwarding. Check your router's WAN IPv4, enter it above, and try again."},
    {"HTTPS 서버가 종료되었습니다.", "The HTTPS server stopped."},
    {"인증 기관이 외부 HTTPS로 이 컴퓨터를 확인하지 못했습니다. 공유기의 전달 대상을 확인하세요.", "The certificate authority could not reach this computer over external HTTPS. Verify your router's port-forwarding target."},
    {"모바일 데이터에서 연결되지 않았습니다. 원본 컴퓨터로 전달되는 공유기 규칙을 확인하세요.", "Could not connect over mobile data. Check the router port-forwarding rule pointing to this computer."},
    {"원본 서버의 HTTPS 인증서를 확인했습니다. 휴대폰에서 Wi-Fi와 VPN을 끄고 접속해 보세요.", "HTTPS certificate is ready. Turn off Wi-Fi and VPN on your phone and test playback."},
    {"기존 경로와 자동 포트 전달을 확인하지 못했고 외부 HTTPS 인증서 준비 시간도 지났습니다. 전달 규칙이 이미 일치하면 DNS와 인증 기관 접속 상태를 확인하세요.", "Could not verify an existing route or automatic port forwarding, and certificate issuance timed out. If your forwarding rule is already set, check DNS and CA reachability."},
    {"HTTPS 인증서 준비 시간이 초과됐습니다. 인증 기관 접속과 DNS 상태를 확인한 뒤 다시 시도하세요.", "HTTPS certificate issuance timed out. Check DNS and certificate authority connectivity, then try again."},
    {"서버 LAN 경로가 변경되었습니다.", "The server's LAN route changed."},
    {"공인 IPv4가 변경되었습니다.", "Your public IPv4 address changed."},
    {"공유기 공인 IP가 변경되었습니다.", "Your router's public IP address changed."},
    {"현재 설정을 마치거나 직접 연결을 중지한 뒤 음악 폴더를 변경하세요.", "Finish the current setup or stop Direct Connect before changing the music folder."},
    {"입력한 IP와 공유기의 공인 IP가 다릅니다.", "The entered IP does not match your router's public IP."},
    {"입력한 DNS 이름을 확인할 수 없습니다.", "Could not resolve the entered DNS hostname."},
    {"이 IPv4 설정에는 원본 IPv4만 가리키는 DNS 이름을 사용하세요. AAAA 레코드는 별도 IPv6 경로가 필요합니다.", "Use a DNS name that points only to your origin IPv4 for this IPv4 setup. AAAA records require a separate IPv6 route."},
    {"DNS A 레코드가 원본 서버의 공인 IPv4만 가리키도록 설정하세요.", "Point the DNS A record exclusively to this server's public IPv4."},
    {"연결을 닫고 현재 네트워크의 포트 전달 정보를 준비하고 있습니다.", "Closing the connection and preparing port forwarding details for this network…"},
    {"로그인 후 직접 연결을 복구하기 위해 Navidrome과 네트워크를 기다리고 있습니다.", "Waiting for Navidrome and the network to restore Direct Connect after login…"},
    {"로그인 복구 기록을 지우지 못했습니다. Mac 로그인 항목에서 Tavlin Connect를 끄세요.", "Could not clear login recovery data. Turn off Tavlin Connect in macOS Login Items."},
    {"Mac 앱에서 로그인 복구를 설정하세요.", "Configure login recovery from the macOS app."},
    {"로그인 복구를 중지하고 있습니다.", "Stopping login recovery…"},
    {"로그인 복구 기록을 읽을 수 없습니다. 직접 연결을 다시 시작하세요.", "Could not read login recovery data. Start Direct Connect again."},
    {"저장된 음악 소스를 확인할 수 없습니다. 음악 폴더 설정을 확인하세요.", "Could not verify the saved music source. Check Music Source settings."},
    {"음악 소스가 변경되었습니다. 현재 소스로 직접 연결을 시작하세요.", "Music source changed. Start Direct Connect with the current source."},
    {"음악 폴더가 있는 드라이브를 연결하면 직접 연결을 복구합니다.", "Direct Connect will resume automatically when the drive containing your music folder is connected."},
    {"여러 LAN이 활성 상태입니다. 원본 서버의 공유기에 연결되는 네트워크 하나를 선택하세요.", "Multiple LAN interfaces are active. Keep only the network connected to your router active."},
    {"원본 서버에서 공유기에 연결된 유선 또는 Wi-Fi LAN을 확인하세요.", "Check the Ethernet or Wi-Fi LAN connection to your router on this computer."},
    {"공인 IPv4를 자동으로 확인하지 못했습니다.", "Could not automatically detect your public IPv4 address."},
    {"지원되지 않는 HTTPS 수신 포트입니다.", "Unsupported HTTPS listening port."},
    {"LAN 방화벽 주소와 인터페이스를 확인하세요.", "Check the LAN firewall address and network interface."},
    {"방화벽(firewalld)이 이 컴퓨터의 HTTPS 수신 포트를 막고 있으며 열 수 없습니다. 방화벽 설정에서 이 포트를 허용하세요.",
     "The firewall (firewalld) blocks this computer's HTTPS listening port and it could not be opened. Allow this port in your firewall settings."},
    {"시스템 설정 → 네트워크 → 방화벽 → 옵션에서 ‘모든 수신 연결 차단’ 설정을 확인하세요.", "Check System Settings -> Network -> Firewall -> Options and disable 'Block all incoming connections'."},
    {"시스템 설정 → 네트워크 → 방화벽 → 옵션에서 tavlin-direct-host의 수신 연결 차단을 확인하세요.", "Check System Settings -> Network -> Firewall -> Options and allow incoming connections for tavlin-direct-host."},
    {"저장된 폴더 계정 키를 읽을 수 없습니다.", "Could not read the saved folder account key."},
    {"이 운영체제와 CPU용 Navidrome은 지원되지 않습니다.", "Navidrome is not supported on this OS and CPU architecture."},
    {"Navidrome 실행 파일을 확인할 수 없습니다. 음악 폴더 설정에서 다시 준비하세요.", "Could not verify the Navidrome binary. Prepare the folder server again."},
    {"Navidrome 다운로드에 실패했습니다. 인터넷 연결을 확인하세요.", "Failed to download Navidrome. Check your internet connection."},
    {"Navidrome 다운로드 검증에 실패했습니다.", "Navidrome download checksum verification failed."},
    {"Navidrome 실행 파일 검증에 실패했습니다.", "Navidrome binary checksum verification failed."},
    {"Navidrome 실행 파일을 찾을 수 없습니다.", "Navidrome executable was not found."},
    {"폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요.", "Could not open the folder picker. Enter the full path manually."},
    {"음악 폴더를 식별할 수 없습니다. 파일 시스템과 폴더 권한을 확인하세요.", "Could not identify the music folder. Check the filesystem and permissions."},
    {"선택한 음악 폴더를 확인할 수 없습니다. 원래 폴더를 연결하거나 다시 선택하세요.", "Could not verify the selected music folder. Reconnect the original folder or choose it again."},
    {"음악 폴더 설정을 읽을 수 없습니다. 다시 선택하세요.", "Could not read music folder settings. Choose the folder again."},
    {"음악 폴더의 전체 경로를 선택하세요.", "Choose the full path to a music folder."},
    {"음악 폴더를 찾을 수 없습니다.", "Music folder not found."},
    {"Tavlin 설정 폴더와 분리된 음악 폴더를 선택하세요.", "Choose a music folder separate from Tavlin's config directory."},
    {"음악 폴더 읽기 권한이 필요합니다.", "Read permission is required for the music folder."},
    {"파일이 아닌 음악 폴더를 선택하세요.", "Choose a music folder, not a file."},
    {"음악 폴더를 읽을 수 없습니다. 폴더 권한을 확인하세요.", "Could not read the music folder. Check folder permissions."},
    {"아이디와 8자 이상의 비밀번호를 입력하세요.", "Enter a username and a password of at least 8 characters."},
    {"음악 서버가 종료됐습니다.", "The music folder server stopped."},
    {"선택한 음악 폴더가 변경되었거나 연결이 끊겼습니다. 원래 폴더를 연결하거나 다시 선택하세요.", "The selected music folder changed or was disconnected. Reconnect it or choose it again."},
    {"음악 폴더를 확인하세요.", "Check the music folder."},
    {"저장된 폴더 계정 키가 없습니다.", "No saved folder account key found."},
    {"기존 계정 키를 복원한 뒤 다시 시도하세요.", "Restore the existing account key and try again."},
    {"저장한 음악 계정을 확인할 수 없습니다. 음악 폴더 설정을 다시 여세요.", "Could not verify the saved music account. Reopen music folder settings."},
    {"서버 계정을 먼저 설정하세요.", "Set up a server account first."},
    {"폴더용 Navidrome이 실행되지 않았습니다. 폴더 읽기 권한을 확인하세요.", "Navidrome did not start for this folder. Check folder read permissions."},
    {"폴더용 Navidrome 시작 시간이 초과됐습니다.", "Timed out starting Navidrome for this folder."},
    {"폴더 계정을 설정할 수 없습니다.", "Could not configure the folder server account."},
    {"이 폴더의 계정을 확인할 수 없습니다. 기존 폴더라면 저장해 둔 아이디와 비밀번호를 입력하세요.", "Could not verify the account for this folder. If you used this folder before, enter the original username and password."},
    {"음악 폴더의 절대 경로를 입력하세요.", "Enter the absolute path to your music folder."},
    {"음악 폴더를 열 수 없습니다.", "Could not open the music folder."},
    {"음악 라이브러리 폴더를 선택하세요.", "Choose a music library folder."},
    {"Navidrome의 음악 폴더 절대 경로를 확인하세요.", "Check Navidrome's absolute music folder path."},
    {"먼저 편집할 음악 폴더를 승인하세요.", "Allow a music folder for editing first."},
    {"승인한 음악 폴더를 확인할 수 없습니다. 폴더를 다시 선택하세요.", "Could not verify the approved music folder. Choose the folder again."},
    {"추가 키 32개를 모두 발급했습니다. 새 키가 필요하면 전체 키를 재발급한 뒤 기존 휴대폰도 다시 연결하세요.", "All 32 pairing keys have been issued. Reissue keys to create new ones, then reconnect existing phones."},
};

// The leading space belongs to the notice. Cutting the notice off then leaves the main message
// without a trailing space, so it can still match its table key exactly. The English text below
// carries the same space for joining.
const std::string_view kLoginNoticeKo = " 로그인 복구 설정을 저장할 수 없습니다.";
const std::string_view kLoginNoticeEn = " Could not save login recovery settings.";

// Guide messages carry a cleanup notice after them; only the notice's known terms translate.
const std::pair<std::string_view, std::string_view> kGuidePrefixes[] = {
    {"현재 LAN 경로를 확인할 수 없습니다. 유선 또는 Wi-Fi 연결을 확인한 뒤 다시 시작하세요.",
     "Could not verify the current LAN route. Check Ethernet or Wi-Fi and restart."},
    {"연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요.",
     "The connected network changed. Restart Direct Connect on the current network."},
    {"이 컴퓨터의 LAN 주소가 공인 IPv4로 변경되었습니다. 직접 연결을 다시 시작하세요.",
     "This computer's LAN address changed to a public IPv4. Restart Direct Connect."},
};

// Frames around another message, whose rest is translated by the same rules.
const std::pair<std::string_view, std::string_view> kTranslatedPrefixes[] = {
    {"음악 폴더 서버를 시작할 수 없습니다: ", "Could not start the music folder server: "},
    {"macOS 방화벽 상태를 조회할 수 없습니다: ", "Could not read macOS firewall status: "},
    {"macOS 수신 정책을 조회할 수 없습니다: ", "Could not read macOS incoming firewall policy: "},
    {"macOS 앱 수신 정책을 조회할 수 없습니다: ", "Could not read macOS app firewall policy: "},
    {"공유기의 자동 설정 결과를 확인할 수 없습니다. 네트워크와 공유기 상태를 확인한 뒤 다시 시도하세요. (",
     "Could not verify automatic router setup. Check your network and router, then try again. ("},
    {"원본 서버의 HTTPS 인증서를 준비할 수 없습니다. (", "Could not prepare the HTTPS certificate on this computer. ("},
    {"직접 연결 상태를 다시 확인한 뒤 시작하세요. (", "Check the Direct Connect status and try again. ("},
    {"저장한 음악 폴더 설정을 확인하고 다시 시작하세요. (", "Check the saved music folder settings and restart. ("},
};

// "<message> (<detail>)" as the message and " (<detail>)".
std::optional<std::pair<std::string_view, std::string_view>> splitDetail(std::string_view text) {
  // The last " (" is used, so earlier parentheses stay with the message: "A (x) (y)" gives "A (x)"
  // and " (y)".
  const size_t open = text.rfind(" (");
  if (open == std::string_view::npos || !text.ends_with(")")) return std::nullopt;
  // Both parts are views into the caller's text and join up to exactly that text. The caller has
  // to keep the text alive while it uses them.
  return std::pair{text.substr(0, open), text.substr(open)};
}

// The search text must not be empty: an empty one matches at every position and the loop would not
// end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}


}  // namespace

// Messages with a number inside cannot be table keys, so they are matched by pattern and the
// number is captured for the English sentence. The expressions are compiled once, when parse
// builds the catalog, and not for each message. The Korean wording has to stay identical to what
// the host writes, or the message is no longer recognised here.
struct MessageCatalog::Patterns {
  std::regex download{"^Navidrome 다운로드 실패 \\(HTTP (\\d+)\\)$"};
  std::regex listen{"^이 컴퓨터의 TCP (\\d+) 수신을 시작할 수 없습니다\\. 수신 권한과 포트를 사용하는 다른 앱을 확인하세요\\.$"};
};

// Loading fails when the embedded file is absent, so the caller gets an error and not a catalog
// that knows no language beyond Korean and English.
Result<MessageCatalog> MessageCatalog::load() {
  const auto text = embeddedMessages("messages_i18n.json");
  if (!text) return fail(newError("invalid messages_i18n.json: not embedded"));
  return parse(*text);
}

// Expects one object per language code, each mapping an English message to its translation, as in
// {"de": {"Access denied.": "..."}}. The keys must equal the English texts that translateToEnglish
// produces. Whoever rewords an English text in this file has to change the key in each language as
// well, or that message falls back to English there. The catalog is returned only after every
// entry has been checked, so a bad entry yields an error and not a partly filled catalog.
Result<MessageCatalog> MessageCatalog::parse(std::string_view i18nJson) {
  Json parsed;
  // The JSON library reports malformed input by throwing; it is turned into a Result here so that
  // callers see one kind of failure.
  try {
    parsed = Json::parse(i18nJson);
  } catch (const Json::parse_error& e) {
    return fail(newError(std::string("invalid messages_i18n.json: ") + e.what()));
  }
  if (!parsed.is_object()) return fail(newError("invalid messages_i18n.json: not a JSON object of languages"));
  MessageCatalog catalog;
  for (auto lang = parsed.begin(); lang != parsed.end(); ++lang) {
    if (!lang->is_object()) return fail(newError("invalid messages_i18n.json: language " + lang.key() + " is not an object"));
    // The table is created even for a language without entries; localize then finds the language
    // but no row, and answers in English.
    auto& table = catalog.languages_[lang.key()];
    for (auto row = lang->begin(); row != lang->end(); ++row) {
      if (!row->is_string()) return fail(newError("invalid messages_i18n.json: " + lang.key() + " has a non-text entry"));
      table.emplace(row.key(), row->get<std::string>());
    }
  }
  // emplace keeps the first entry for a key, so if a Korean text were listed twice, the later
  // English text would have no effect.
  for (const auto& [ko, en] : kKoreanToEnglish) catalog.english_.emplace(ko, en);
  // The compiled patterns are const and held through a shared pointer, so copies of the catalog
  // use the same ones.
  catalog.patterns_ = std::make_shared<const Patterns>();
  return catalog;
}

// Goes from the most exact rule to the loosest: the whole message, a trailing notice, a guide
// prefix, a number pattern, a frame around another message, and last a known message with a
// detail. The function calls itself for the notice and the frames. Each such call gets a shorter
// text, because a non-empty part has been cut off, so the recursion ends.
std::string MessageCatalog::translateToEnglish(std::string_view message) const {
  if (auto it = english_.find(std::string(message)); it != english_.end()) return it->second;

  // The notice can follow other composed messages, so it is removed before they are examined. If a
  // guide prefix were tried first, the notice would land in translateCleanupDetail, which does not
  // know it and would leave it Korean.
  if (message.ends_with(kLoginNoticeKo)) {
    // For example, "외부 접속을 중지했습니다. 로그인 복구 설정을 저장할 수 없습니다." becomes "Remote connection stopped.
    // Could not save login recovery settings."
    return translateToEnglish(message.substr(0, message.size() - kLoginNoticeKo.size())) + std::string(kLoginNoticeEn);
  }
  for (const auto& [ko, en] : kGuidePrefixes) {
    // A guide message without a cleanup notice leaves an empty rest, which adds nothing to the
    // English sentence.
    if (message.starts_with(ko)) return std::string(en) + translateCleanupDetail(message.substr(ko.size()));
  }
  // The match results hold iterators into the searched string, so it must be a named string that
  // outlives them.
  const std::string whole(message);
  std::smatch m;
  // Group 1 is the HTTP status: "Navidrome 다운로드 실패 (HTTP 404)" becomes "Failed to download
  // Navidrome (HTTP 404)."
  if (std::regex_match(whole, m, patterns_->download)) return "Failed to download Navidrome (HTTP " + m[1].str() + ").";
  if (std::regex_match(whole, m, patterns_->listen)) {
    return "Could not listen on TCP " + m[1].str() + " on this computer. Check permissions or another app using that port.";
  }
  for (const auto& [ko, en] : kTranslatedPrefixes) {
    if (!message.starts_with(ko)) continue;
    std::string_view rest = message.substr(ko.size());
    // When the frame opened a parenthesis, the closing one is taken off before the inner text is
    // translated and put back afterwards. Left on, it would spoil the exact lookup. For example,
    // "저장한 음악 폴더 설정을 확인하고 다시 시작하세요. (음악 폴더를 찾을 수 없습니다.)" becomes "Check the saved music folder
    // settings and restart. (Music folder not found.)".
    if (en.ends_with("(") && rest.ends_with(")")) {
      rest.remove_suffix(1);
      return std::string(en) + translateToEnglish(rest) + ")";
    }
    // Reached by frames that end in a colon, and by an opened parenthesis that the message does
    // not close. An unknown rest, such as a system error text, is kept as it is behind the English
    // frame.
    return std::string(en) + translateToEnglish(rest);
  }
  // A known message followed by a technical detail in parentheses, which stays as written.
  if (const auto detail = splitDetail(message)) {
    // "음악 폴더를 열 수 없습니다. (EACCES)" becomes "Could not open the music folder. (EACCES)". If the part
    // before the parenthesis is unknown, the whole message falls through unchanged.
    if (auto it = english_.find(std::string(detail->first)); it != english_.end()) return it->second + std::string(detail->second);
  }
  // Text already in English also ends here, so passing it in does no damage.
  return std::string(message);
}

// No language means Korean, the language the messages are written in, while a language without a
// table gets English. The two cases differ on purpose in requestLang too: an absent header gives
// no language, an unlisted one gives "en".
std::string MessageCatalog::localize(const std::optional<std::string>& language, std::string_view message) const {
  if (message.empty() || !language || *language == "ko") return std::string(message);
  std::string english = translateToEnglish(message);
  if (*language == "en") return english;
  // The tables are keyed by English text, which is why the English step above is needed for every
  // language except Korean.
  if (auto table = languages_.find(*language); table != languages_.end()) {
    if (auto row = table->second.find(english); row != table->second.end()) return row->second;
    // The whole sentence is tried first, so a table may hold its own entry for a text with
    // parentheses. Otherwise only the part before the last parenthesis is looked up and the detail
    // is attached as it stands in the English text. The inner message of a translated frame
    // therefore stays English even when its frame has a row.
    if (const auto detail = splitDetail(english)) {
      auto row = table->second.find(std::string(detail->first));
      if (row != table->second.end()) return row->second + std::string(detail->second);
    }
  }
  return english;
}

// Replaces known terms and leaves everything else in place, so an unfamiliar notice comes out
// partly or wholly Korean and no information is lost. For example, " 공유기 임대 정리를 확인하세요." becomes "
// router port-forwarding cleanup — please verify."
std::string translateCleanupDetail(std::string_view detail) {
  if (detail.empty()) return std::string();
  std::string text(detail);
  text = replaceAll(std::move(text), "공유기 임대 정리", "router port-forwarding cleanup");
  text = replaceAll(std::move(text), "운영체제 방화벽 규칙 정리", "OS firewall rule cleanup");
  // The Korean object particle is attached to the term before it, so it is replaced together with
  // the ending; otherwise it would be left hanging on the English term.
  text = replaceAll(std::move(text), "를 확인하세요.", " — please verify.");
  return text;
}

// Takes the first language of the header and ignores the quality weights. "pt-BR,en;q=0.8" is
// lowered to "pt-br,en;q=0.8", cut to "pt-br" and then to "pt", while "it-IT" ends as "en". An
// absent or blank header gives no value, which localize treats as Korean.
std::optional<std::string> requestLang(const std::optional<std::string>& acceptLanguage) {
  if (!acceptLanguage) return std::nullopt;
  std::string value(trimSpace(*acceptLanguage));
  value = asciiLower(value);
  if (value.empty()) return std::nullopt;
  // A view into value, which must stay alive and unchanged until the result is copied into a new
  // string at the end.
  std::string_view first = value;
  // When no separator is found, substr receives npos and keeps the whole text, so a header with a
  // single language needs no special case.
  first = trimSpace(first.substr(0, first.find_first_of(",;")));
  first = first.substr(0, first.find_first_of("-_"));
  // The codes are lower case to match the lowered header. A language added to messages_i18n.json
  // has to be listed here as well, or requests for it are answered as "en".
  static constexpr std::string_view known[] = {"de", "en", "es", "fr", "ja", "ko", "pt"};
  if (std::find(std::begin(known), std::end(known), first) != std::end(known)) return std::string(first);
  // Also covers a wildcard "*" and a header whose first entry is empty, such as ",de".
  return std::string("en");
}

}  // namespace tavlin::control
