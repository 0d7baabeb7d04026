/*
 * Turns a verification failure into an error value whose text is already in a chosen language. The
 * case picks a pair of texts from a table, ConnectL10n::t() resolves them for the language, and
 * the result is stored beside the case. Callers can therefore show the message or recover the case
 * with connectionError() without parsing text.
 */
#include "connection_error.h"

#include <iterator>

namespace tavlin::connect {
namespace {

struct Texts {
  std::string_view english;
  std::string_view korean;
};

// Indexed by the case's number.
constexpr Texts kTexts[] = {
    {"Enter the server base URL without a username, password, or query.",
     "사용자 이름, 비밀번호, 쿼리를 제외한 서버 기본 주소를 입력하세요."},
    {"Enter an HTTPS address. Management HTTP on a private IP requires explicit consent.",
     "HTTPS 주소를 입력하세요. 사설 IP의 관리용 HTTP 연결은 별도 동의가 필요합니다."},
    {"This address is not publicly reachable from the internet.", "이 주소는 인터넷에서 직접 접속할 수 있는 공인 주소가 아닙니다."},
    {"This is a tunnel address. Enter your server's public HTTPS address.",
     "터널 주소입니다. 사용자 서버의 공인 HTTPS 주소를 입력하세요."},
    {"Could not resolve the server hostname. Check your DNS settings.", "서버 이름을 확인할 수 없습니다. DNS 설정을 확인하세요."},
    {"Enter your Navidrome username and password.", "Navidrome 사용자 이름과 비밀번호를 입력하세요."},
    {"Navidrome rejected the sign-in. Check your account credentials.",
     "Navidrome에서 로그인을 거부했습니다. 계정 정보를 확인하세요."},
    {"The server redirected to another address. Enter the final HTTPS base URL directly.",
     "서버가 다른 주소로 이동을 요청했습니다. 최종 HTTPS 기본 주소를 직접 입력하세요."},
    {"Could not read Navidrome's API response. Check the server base URL and path.",
     "Navidrome의 API 응답을 읽을 수 없습니다. 서버 기본 주소와 경로를 확인하세요."},
    {"The server did not identify itself as Navidrome. Check the Navidrome base URL.",
     "서버가 자신을 Navidrome으로 식별하지 않았습니다. Navidrome 기본 주소를 확인하세요."},
    {"The request timed out. Check the server status and network route.",
     "응답 시간이 초과됐습니다. 서버 상태와 네트워크 경로를 확인하세요."},
    {"The HTTPS certificate could not be trusted. Make sure it matches the address.",
     "HTTPS 인증서를 신뢰할 수 없습니다. 인증서와 접속 주소가 일치하는지 확인하세요."},
    {"Could not reach the server. Check the address, port, and whether the server is running.",
     "서버에 연결할 수 없습니다. 주소, 포트와 서버 실행 상태를 확인하세요."},
    {"The server rejected the API request. Check user permissions and server settings.",
     "서버가 API 요청을 거부했습니다. 사용자 권한과 서버 설정을 확인하세요."},
};
// The last case, rejected, has number 13, so 14 rows are required. This checks the count only:
// swapped rows would compile and show the wrong text, and a case added after rejected would need
// this line changed.
static_assert(std::size(kTexts) == static_cast<size_t>(ConnectionError::rejected) + 1);

// The text is fixed at construction, so a later change of language does not alter an error already
// made.
class ConnectionErrorValue final : public ErrorValue {
 public:
  ConnectionErrorValue(ConnectionError error, std::string text) : error(error), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  ConnectionError error;

 private:
  std::string text_;
};

}  // namespace

// The enum value is used as an index without a range check, so it must be one of the declared
// cases.
std::string description(ConnectionError error, ConnectLanguage language) {
  const Texts& texts = kTexts[static_cast<size_t>(error)];
  return ConnectL10n::t(texts.english, texts.korean, language);
}

Error makeError(ConnectionError error, ConnectLanguage language) {
  // The qualification is needed: inside this namespace the functions of the same name hide the
  // outer template.
  return tavlin::makeError<ConnectionErrorValue>(error, description(error, language));
}

Error makeError(ConnectionError error) { return makeError(error, ConnectL10n::current()); }

// Gives nullopt for errors of other kinds, such as those passed on from the network layer.
std::optional<ConnectionError> connectionError(const Error& err) {
  if (const auto* value = as<ConnectionErrorValue>(err)) return value->error;
  return std::nullopt;
}

}  // namespace tavlin::connect
