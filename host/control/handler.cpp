#include "control/handler.h"

#include <algorithm>
#include <variant>

#include "address/host_port.h"
#include "address/ip.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "base/url_text.h"
#include "control/qr.h"

// Generated into the build from the files of host/web.
std::optional<std::string_view> embeddedWeb(std::string_view file);

namespace tavlin::control {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// Messages this handler answers in more than one place.
constexpr const char* kCheckBody = "요청 내용을 확인하세요.";
constexpr const char* kSameComputerOnly = "이 컴퓨터의 설정 화면에서 요청하세요.";
constexpr const char* kQRNotReady = "외부 주소가 준비된 뒤 QR을 표시할 수 있습니다.";
constexpr const char* kQRFailed = "QR 이미지를 만들 수 없습니다.";

constexpr size_t kSmallBody = 1024;
constexpr size_t kLargeBody = 16384;

struct StaticFile {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};

constexpr StaticFile kStaticFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/editor", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/i18n.js", "i18n.js", "text/javascript; charset=utf-8"},
    {"/library.js", "library.js", "text/javascript; charset=utf-8"},
    {"/app.css", "app.css", "text/css; charset=utf-8"},
};

// Loopback after unmapping an IPv4-mapped IPv6 address.
bool isLoopback(std::string_view text) {
  const auto ip = address::IP::parse(text);
  return ip && ip->unmapped().isLoopback();
}

// "127.0.0.1:<port>" with a non-zero port and a loopback IP.
bool loopbackAddress(std::string_view text) {
  const auto parts = address::splitHostPort(text);
  if (!parts) return false;
  const auto port = address::parsePort(parts->port);
  return port && *port != 0 && isLoopback(parts->host);
}

// Equal-length tokens are compared in time independent of where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// What a URL library leaves unescaped in a path: unreserved characters and the sub-delimiters
// that paths may carry as they are.
bool keptInPath(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// A plain IPv4 literal (an IPv4-mapped IPv6 form is refused).
std::optional<address::IP> plainIPv4(std::string_view text) {
  auto ip = address::IP::parse(text);
  if (!ip || !ip->is4()) return std::nullopt;
  return ip;
}

bool validManualForward(const ManualForward& rule) {
  const auto ip = plainIPv4(rule.LANIP);
  if (!ip || !ip->isGlobalUnicast()) return false;
  return rule.Protocol == "TCP" && rule.ExternalPort != 0 && rule.InternalPort != 0;
}

bool validRouterURL(const std::string& text) {
  auto parsed = parseAbsoluteURL(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "http" || u.has_userinfo() || u.has_port() || u.has_query() || u.has_fragment()) return false;
  if (u.host_type() != boost::urls::host_type::ipv4) return false;
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") return false;
  const auto ip = plainIPv4(u.encoded_host());
  return ip && (ip->isPrivate() || ip->isLinkLocalUnicast());
}

Json statusJson(const Status& s) {
  Json out;
  out["phase"] = std::string(phaseText(s.Phase));
  out["message"] = s.Message;
  out["address"] = s.Address;
  if (!s.RouterURL.empty()) out["routerUrl"] = s.RouterURL;
  if (s.ManualForward) {
    out["manualForward"] = Json{{"lanIP", s.ManualForward->LANIP},
                                {"externalPort", s.ManualForward->ExternalPort},
                                {"internalPort", s.ManualForward->InternalPort},
                                {"protocol", s.ManualForward->Protocol}};
  }
  if (s.CanReportUnreachable) out["canReportUnreachable"] = true;
  return out;
}

net::HttpResponse jsonResponse(const Json& value, std::string_view contentType = "application/json") {
  net::HttpResponse r;
  r.headers.set("Content-Type", std::string(contentType));
  r.body = dumpCompact(value) + "\n";
  return r;
}

net::HttpResponse pngResponse(std::string png) {
  net::HttpResponse r;
  r.headers.set("Content-Type", "image/png");
  r.body = std::move(png);
  return r;
}

net::HttpResponse noContent() {
  net::HttpResponse r;
  r.status = 204;
  return r;
}

net::HttpResponse notFound() { return net::textResponse(404, "404 page not found"); }

// A ready public address usable for a QR code.
struct ReadyAddress {
  std::string text;
  std::string host;  // with port, as written
  std::string path;  // escaped
};

}  // namespace

// One admitted API request with its language, so each route can localise its answers.
struct Handler::Call {
  const net::HttpRequest& request;
  std::optional<std::string> language;
  const MessageCatalog& catalog;

  net::HttpResponse error(int status, std::string_view korean) const {
    return net::textResponse(status, catalog.localize(language, korean));
  }
  net::HttpResponse methodNotAllowed(std::string_view allow) const {
    net::HttpResponse r = error(405, "지원하지 않는 요청입니다.");
    r.headers.set("Allow", std::string(allow));
    return r;
  }
  // The body as a strict JSON object, or the error answer.
  std::variant<Json, net::HttpResponse> decode(size_t limit, std::initializer_list<JsonField> fields) const {
    const auto contentType = request.headers.get("Content-Type");
    std::string_view media = contentType ? std::string_view(*contentType) : std::string_view();
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    std::string lowered(media);
    lowered = asciiLower(lowered);
    if (lowered != "application/json") return error(415, "JSON 요청이 필요합니다.");
    if (request.bodyTooLarge || request.body.size() > limit) return error(400, kCheckBody);
    auto parsed = parseStrictObject(request.body, fields);
    if (!parsed) return error(400, kCheckBody);
    return std::move(*parsed);
  }
};

Status displayStatus(Status status) {
  if (status.Phase != ConnectionPhase::error || !status.ManualForward) {
    status.RouterURL.clear();
    status.ManualForward.reset();
    return status;
  }
  if (!validManualForward(*status.ManualForward)) {
    status.RouterURL.clear();
    status.ManualForward.reset();
    return status;
  }
  if (!validRouterURL(status.RouterURL)) status.RouterURL.clear();
  return status;
}

Handler::Handler(Backend& backend, std::string address, std::string token, MessageCatalog catalog)
    : backend_(backend), address_(std::move(address)), token_(std::move(token)), catalog_(std::move(catalog)) {
  accepting_ = loopbackAddress(address_) && !token_.empty();
  caps_.quitting = dynamic_cast<Quitting*>(&backend);
  caps_.reporting = dynamic_cast<Reporting*>(&backend);
  caps_.login = dynamic_cast<LoginRestore*>(&backend);
  caps_.editor = dynamic_cast<EditorCapability*>(&backend);
  caps_.library = dynamic_cast<LibraryBackend*>(&backend);
}

std::shared_ptr<Handler> Handler::New(Backend& backend, std::string address, std::string token,
                                      MessageCatalog catalog) {
  return std::shared_ptr<Handler>(new Handler(backend, std::move(address), std::move(token), std::move(catalog)));
}

net::HttpResponse Handler::serve(const net::HttpRequest& request) const {
  net::HttpResponse response = [&] {
    const std::optional<std::string> language = requestLang(request.headers.get("Accept-Language"));
    const bool peerLoopback = !request.peerAddress.empty() && isLoopback(request.peerAddress);
    if (!accepting_ || request.headers.get("Host").value_or("") != address_ || !peerLoopback) {
      return net::textResponse(403, catalog_.localize(language, "허용되지 않은 접속입니다."));
    }
    const std::string& target = request.target;
    if (target.empty() || target.front() != '/' || target.find('?') != std::string::npos) return notFound();
    const auto decoded = percentDecode(target);
    if (!decoded) return net::textResponse(400, "400 Bad Request");
    if (percentEncode(*decoded, keptInPath) != target) return notFound();
    return admitted(Call{request, language, catalog_}, *decoded);
  }();
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  return response;
}

net::HttpResponse Handler::admitted(const Call& call, const std::string& path) const {
  if (!path.starts_with("/api/")) return serveStatic(call, path);

  const net::HttpRequest& request = call.request;
  const auto authorization = request.headers.get("Authorization");
  if (!authorization || !sameSecret(*authorization, "Bearer " + token_)) {
    return call.error(401, "데스크톱 앱에서 설정 화면을 다시 여세요.");
  }
  const auto origin = request.headers.get("Origin");
  if (origin || request.method == "POST") {
    if (origin.value_or("") != "http://" + address_) return call.error(403, kSameComputerOnly);
  }
  if (request.headers.get("Sec-Fetch-Site") == "cross-site") return call.error(403, kSameComputerOnly);

  if (path == "/api/library" || path.starts_with("/api/library/")) return serveLibrary(call, path);
  if (path == "/api/library-editor" || path.starts_with("/api/library-editor/")) return serveEditor(call, path);
  return serveApi(call, path);
}

net::HttpResponse Handler::serveStatic(const Call& call, const std::string& path) const {
  const StaticFile* entry = nullptr;
  for (const StaticFile& f : kStaticFiles) {
    if (f.path == path) entry = &f;
  }
  if (entry == nullptr) return notFound();
  if (call.request.method != "GET") return call.methodNotAllowed("GET");
  const auto content = embeddedWeb(entry->file);
  if (!content) return call.error(500, "화면을 읽을 수 없습니다.");
  net::HttpResponse r;
  r.headers.set("Content-Type", std::string(entry->contentType));
  r.body = std::string(*content);
  return r;
}

net::HttpResponse Handler::serveApi(const Call& call, const std::string& path) const {
  const std::string& method = call.request.method;
  const Context& context = call.request.context;
  auto expect = [&](std::string_view accepted) -> std::optional<net::HttpResponse> {
    if (method != accepted) return call.methodNotAllowed(accepted);
    return std::nullopt;
  };

  if (path == "/api/status") {
    if (auto refused = expect("GET")) return *refused;
    return status(call);
  }
  if (path == "/api/start") {
    if (auto refused = expect("POST")) return *refused;
    return start(call);
  }
  if (path == "/api/stop") {
    if (auto refused = expect("POST")) return *refused;
    auto body = call.decode(kSmallBody, {});
    if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
    if (Error err = backend_.Stop(context)) return call.error(409, err.message());
    return noContent();
  }
  if (path == "/api/unreachable" && caps_.reporting != nullptr) {
    if (auto refused = expect("POST")) return *refused;
    auto body = call.decode(kSmallBody, {});
    if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
    const Status current = backend_.Status();
    if (current.Phase != ConnectionPhase::ready || !current.CanReportUnreachable) {
      return call.error(409, "현재 연결 상태를 다시 확인하세요.");
    }
    if (Error err = caps_.reporting->ReportUnreachable(context)) return call.error(409, err.message());
    return noContent();
  }
  if (path == "/api/quit" && caps_.quitting != nullptr) {
    if (auto refused = expect("POST")) return *refused;
    return quit(call);
  }
  if (path == "/api/login" && caps_.login != nullptr) {
    if (auto refused = expect("POST")) return *refused;
    return login(call);
  }
  if (path == "/api/qr") {
    if (auto refused = expect("GET")) return *refused;
    return addressQR(call);
  }
  return notFound();
}

net::HttpResponse Handler::status(const Call& call) const {
  const Status shown = displayStatus(backend_.Status());
  Status localized = shown;
  localized.Message = call.catalog.localize(call.language, shown.Message);
  localized.CanReportUnreachable = caps_.reporting != nullptr && shown.Phase == ConnectionPhase::ready && shown.CanReportUnreachable;
  Json out = statusJson(localized);
  out["canQuit"] = caps_.quitting != nullptr;
  bool editorEnabled = false;
  if (caps_.editor != nullptr) {
    if (LibraryEditor* editor = caps_.editor->LibraryEditor()) editorEnabled = !editor->Settings().first.empty();
  }
  if (editorEnabled) out["editorEnabled"] = true;
  return jsonResponse(out, "application/json; charset=utf-8");
}

net::HttpResponse Handler::start(const Call& call) const {
  auto body = call.decode(kSmallBody, {{"host", Json::value_t::string}, {"acceptTerms", Json::value_t::boolean}});
  if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
  const Json& fields = std::get<Json>(body);
  const auto host = memberString(fields, "host");
  if (!host || !memberBool(fields, "acceptTerms").value_or(false)) {
    return call.error(400, "주소 입력과 인증서 약관 동의를 확인하세요.");
  }
  if (Error err = backend_.Start(call.request.context, std::string(trimSpace(*host)))) {
    return call.error(409, err.message());
  }
  return noContent();
}

net::HttpResponse Handler::quit(const Call& call) const {
  auto body = call.decode(kSmallBody, {});
  if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
  const ConnectionPhase phase = backend_.Status().Phase;
  if (phase != ConnectionPhase::idle && phase != ConnectionPhase::error) return call.error(409, kStopBeforeQuit);
  auto quitFunction = caps_.quitting->PrepareQuit();
  if (!quitFunction) return call.error(409, quitFunction.error().message());
  net::HttpResponse r = noContent();
  // The process begins to end only after the client has its answer.
  r.afterSend = std::move(*quitFunction);
  return r;
}

net::HttpResponse Handler::login(const Call& call) const {
  auto body = call.decode(kSmallBody, {{"enabled", Json::value_t::boolean}, {"restore", Json::value_t::boolean}});
  if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
  const Json& fields = std::get<Json>(body);
  const auto enabled = memberBool(fields, "enabled");
  const bool restore = memberBool(fields, "restore").value_or(false);
  if (!enabled || (restore && !*enabled)) return call.error(400, "로그인 복구 옵션을 확인하세요.");
  if (Error err = caps_.login->ConfigureLogin(*enabled, restore)) return call.error(409, err.message());
  return noContent();
}

namespace {

std::optional<ReadyAddress> readyQRAddress(const Status& status) {
  if (status.Phase != ConnectionPhase::ready) return std::nullopt;
  auto parsed = parseAbsoluteURL(status.Address);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "https" || u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return std::nullopt;
  }
  return ReadyAddress{std::string(u.buffer()), std::string(u.encoded_host_and_port()), std::string(u.encoded_path())};
}

}  // namespace

net::HttpResponse Handler::addressQR(const Call& call) const {
  const auto address = readyQRAddress(backend_.Status());
  if (!address) return call.error(409, kQRNotReady);
  auto png = renderQR(address->text, QRImage{.minSide = 256});
  if (!png) return call.error(422, kQRFailed);
  return pngResponse(std::move(*png));
}

net::HttpResponse Handler::editorQR(const Call& call) const {
  if (call.request.method != "POST") return call.methodNotAllowed("POST");
  auto body = call.decode(kSmallBody, {{"key", Json::value_t::string}, {"server", Json::value_t::string}});
  if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
  const Json& fields = std::get<Json>(body);
  const auto address = readyQRAddress(backend_.Status());
  if (!address) return call.error(409, kQRNotReady);
  if ((!address->path.empty() && address->path != "/") || memberString(fields, "server").value_or("") != address->text) {
    return call.error(409, "직접 연결 주소를 다시 확인하세요.");
  }
  const std::string key = memberString(fields, "key").value_or("");
  LibraryEditor* editor = caps_.editor->LibraryEditor();
  if (editor == nullptr || !editor->AcceptsKey(key)) return call.error(403, "현재 편집 키를 확인하세요.");
  Json payload;
  payload["v"] = 1;
  payload["type"] = "tavlin-edit";
  payload["server"] = "https://" + address->host;
  payload["key"] = key;
  auto png = renderQR(dumpCompact(payload), QRImage{.modulePixels = 8});
  if (!png) return call.error(422, kQRFailed);
  return pngResponse(std::move(*png));
}

net::HttpResponse Handler::serveLibrary(const Call& call, const std::string& path) const {
  if (caps_.library == nullptr) return notFound();
  const std::string& method = call.request.method;
  const Context& context = call.request.context;
  if (path == "/api/library") {
    if (method != "GET") return call.methodNotAllowed("GET");
    auto folder = caps_.library->LibraryFolder();
    if (!folder) return call.error(409, folder.error().message());
    return jsonResponse(Json{{"folder", *folder}});
  }
  if (path == "/api/library/pick") {
    if (method != "POST") return call.methodNotAllowed("POST");
    auto body = call.decode(kSmallBody, {});
    if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
    auto folder = caps_.library->PickLibraryFolder(context);
    if (!folder) return call.error(409, folder.error().message());
    return jsonResponse(Json{{"folder", *folder}});
  }
  if (path == "/api/library/select") {
    if (method != "POST") return call.methodNotAllowed("POST");
    auto body = call.decode(kLargeBody, {{"folder", Json::value_t::string},
                                         {"username", Json::value_t::string},
                                         {"password", Json::value_t::string},
                                         {"useExisting", Json::value_t::boolean},
                                         {"install", Json::value_t::boolean}});
    if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
    const Json& fields = std::get<Json>(body);
    const bool useExisting = memberBool(fields, "useExisting").value_or(false);
    if (!useExisting && !memberBool(fields, "install").value_or(false)) {
      return call.error(400, "Navidrome 설치에 동의한 뒤 음악 폴더를 연결하세요.");
    }
    if (Error err = caps_.library->SelectLibrary(context, memberString(fields, "folder").value_or(""),
                                                 memberString(fields, "username").value_or(""),
                                                 memberString(fields, "password").value_or(""), useExisting)) {
      return call.error(409, err.message());
    }
    return noContent();
  }
  return notFound();
}

net::HttpResponse Handler::serveEditor(const Call& call, const std::string& path) const {
  if (caps_.editor == nullptr) return notFound();
  LibraryEditor* editor = caps_.editor->LibraryEditor();
  if (editor == nullptr) return notFound();
  const std::string& method = call.request.method;

  if (path == "/api/library-editor/pair") {
    if (method != "POST") return call.methodNotAllowed("POST");
    auto body = call.decode(kSmallBody, {});
    if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
    auto key = editor->AddKey();
    if (!key) return call.error(409, key.error().message());
    return jsonResponse(Json{{"key", *key}});
  }
  if (path == "/api/library-editor/qr") return editorQR(call);
  if (path != "/api/library-editor") return notFound();

  if (method == "GET") {
    const auto [root, originRoot] = editor->Settings();
    return jsonResponse(Json{{"root", root}, {"originRoot", originRoot}});
  }
  if (method != "POST") return call.methodNotAllowed("GET, POST");
  auto body = call.decode(kLargeBody, {{"enabled", Json::value_t::boolean},
                                       {"root", Json::value_t::string},
                                       {"originRoot", Json::value_t::string}});
  if (auto* answer = std::get_if<net::HttpResponse>(&body)) return *answer;
  const Json& fields = std::get<Json>(body);
  const auto enabled = memberBool(fields, "enabled");
  if (!enabled) return call.error(400, "편집 허용 여부를 선택하세요.");
  if (*enabled) {
    auto key = editor->Enable(memberString(fields, "root").value_or(""), memberString(fields, "originRoot").value_or(""));
    if (!key) return call.error(400, key.error().message());
    return jsonResponse(Json{{"key", *key}});
  }
  if (editor->Disable()) return call.error(500, "편집 권한을 해제하지 못했습니다.");
  return noContent();
}

}  // namespace tavlin::control
