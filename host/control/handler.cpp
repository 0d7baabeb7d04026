/*
 * Turns one HTTP request into one answer. The serve method checks the caller's address, the Host
 * header and the form of the path; admitted then sends page paths to the embedded files and, after
 * token and origin checks, /api/ paths to serveApi. That picks a route from the three tables,
 * decodes the body by the route's rule and runs its operation. Handler state is set in the
 * constructor and only read afterwards. The same tables let answersOnLoop tell the server which
 * requests may be answered on its loop.
 */
#include "control/handler.h"

#include <algorithm>
#include <variant>

#include "address/host_port.h"
#include "address/ip.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "base/url_text.h"
#include "control/routes.h"

// Generated into the build from the files of host/web.
std::optional<std::string_view> embeddedWeb(std::string_view file);

namespace tavlin::control {
namespace {

// Everything is forbidden first and then allowed by kind, so inline scripts and styles do not run.
// An img tag cannot send the bearer token that the QR routes need; blob: lets the page show PNG
// bytes it has fetched itself.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

constexpr const char* kSameComputerOnly = "이 컴퓨터의 설정 화면에서 요청하세요.";

struct StaticFile {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};

// Only these exact paths are served, so a request's text is never used as a file name. Both page
// paths give index.html, while /index.html itself is not found.
constexpr StaticFile kStaticFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/editor", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/i18n.js", "i18n.js", "text/javascript; charset=utf-8"},
    {"/library.js", "library.js", "text/javascript; charset=utf-8"},
    {"/app.css", "app.css", "text/css; charset=utf-8"},
    {"/InstrumentSerif-Regular.woff2", "InstrumentSerif-Regular.woff2", "font/woff2"},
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
  // Differences are collected rather than returned at once. 'a' against 'c' gives 97 ^ 99 = 2, and
  // later equal bytes add 0, so diff stays non-zero to the end.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// What a URL library leaves unescaped in a path: unreserved characters and the sub-delimiters
// that paths may carry as they are.
bool keptInPath(unsigned char c) {
  if (isUnreserved(c)) return true;
  // The serve method re-encodes paths with this set, so a character listed here has to arrive
  // unescaped to be found.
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
  // Global unicast includes the private LAN ranges but not loopback, so 192.168.x.x passes. The
  // protocol comparison is case-sensitive: "tcp" fails.
  if (!ip || !ip->isGlobalUnicast()) return false;
  return rule.Protocol == "TCP" && rule.ExternalPort != 0 && rule.InternalPort != 0;
}

bool validRouterURL(const std::string& text) {
  auto parsed = parseAbsoluteURL(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "http" || u.has_userinfo() || u.has_port() || u.has_query() || u.has_fragment()) return false;
  // Dotted text with five numbers is a host name to the URL parser, not an IPv4 address, and stops
  // here.
  if (u.host_type() != boost::urls::host_type::ipv4) return false;
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") return false;
  const auto ip = plainIPv4(u.encoded_host());
  // Only private or link-local addresses can be a router on the user's own network, so the page
  // shows no link to a public host.
  return ip && (ip->isPrivate() || ip->isLinkLocalUnicast());
}

net::HttpResponse notFound() { return net::textResponse(404, "404 page not found"); }

}  // namespace

// The Korean text is also the key by which the catalog finds a translation. Changing a literal at
// a call site therefore needs the same change in the catalog.
net::HttpResponse Call::error(int status, std::string_view korean) const {
  return net::textResponse(status, catalog.localize(language, korean));
}

net::HttpResponse jsonResponse(const Json& value, std::string_view contentType) {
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

namespace {

net::HttpResponse methodNotAllowed(const Call& call, std::string_view allow) {
  net::HttpResponse r = call.error(405, kUnsupportedMethod);
  r.headers.set("Allow", std::string(allow));
  return r;
}

// The body as a strict JSON object, or the error answer.
std::variant<Json, net::HttpResponse> decode(const Call& call, const Body& rule) {
  const auto contentType = call.request.headers.get("Content-Type");
  const std::string_view type = contentType ? std::string_view(*contentType) : std::string_view();
  // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" becomes
  // "application/json". A missing header is an empty type and gets 415.
  if (asciiLower(trimOWS(type.substr(0, type.find(';')))) != "application/json") return call.error(415, "JSON 요청이 필요합니다.");
  // The first flag comes with the request, the second test applies this route's own limit. Both
  // give 400, like malformed JSON.
  if (call.request.bodyTooLarge || call.request.body.size() > rule.limit) return call.error(400, kCheckBody);
  // The rule's fields name the permitted members and their types. A null member gets through and
  // then counts as missing in the route.
  auto parsed = parseStrictObject(call.request.body, rule.fields);
  if (!parsed) return call.error(400, kCheckBody);
  return std::move(*parsed);
}

bool offered(const Capabilities& caps, Needs needs) {
  switch (needs) {
    case Needs::nothing: return true;
    case Needs::quitting: return caps.quitting != nullptr;
    case Needs::reporting: return caps.reporting != nullptr;
    case Needs::login: return caps.login != nullptr;
    case Needs::library: return caps.library != nullptr;
    // The editor is asked for on each request, so its routes can come and go although the
    // capabilities were read once.
    case Needs::editor: return caps.editor != nullptr && caps.editor->LibraryEditor() != nullptr;
  }
  return false;
}

// Every route, looked up by path; the tables are fixed for the life of the process.
std::vector<const Route*> routesFor(std::string_view path) {
  std::vector<const Route*> out;
  for (auto table : {connectionRoutes(), libraryRoutes(), editorRoutes()}) {
    for (const Route& r : table) {
      if (r.path == path) out.push_back(&r);
    }
  }
  return out;
}

}  // namespace

// Works on its own copy. A bad rule takes the router link with it, while a bad link leaves a good
// rule standing.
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
  // The members are tested because the parameters have been moved from. With an empty token, a
  // bare "Bearer " would match, so such a handler accepts nothing.
  accepting_ = loopbackAddress(address_) && !token_.empty();
  caps_ = backend.capabilities();
}

std::shared_ptr<Handler> Handler::New(Backend& backend, std::string address, std::string token,
                                      MessageCatalog catalog) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Handler>(new Handler(backend, std::move(address), std::move(token), std::move(catalog)));
}

net::HttpResponse Handler::serve(const net::HttpRequest& request) const {
  // The lambda gathers every early return, so refusals get the headers below as well.
  net::HttpResponse response = [&] {
    const std::optional<std::string> language = requestLang(request.headers.get("Accept-Language"));
    const bool peerLoopback = !request.peerAddress.empty() && isLoopback(request.peerAddress);
    // Host has to match the listening address character for character. A foreign name that
    // resolves to loopback still sends its own name and is refused, as is "localhost".
    if (!accepting_ || request.headers.get("Host").value_or("") != address_ || !peerLoopback) {
      return net::textResponse(403, catalog_.localize(language, "허용되지 않은 접속입니다."));
    }
    const std::string& target = request.target;
    if (target.empty() || target.front() != '/' || target.find('?') != std::string::npos) return notFound();
    const auto decoded = percentDecode(target);
    if (!decoded) return net::textResponse(400, "400 Bad Request");
    // Accepts just one spelling of each path. "/api/st%61tus" decodes to "/api/status", which
    // re-encodes without the escape, differs from the target and is not found.
    if (percentEncode(*decoded, keptInPath) != target) return notFound();
    return admitted(Call{request, language, catalog_, backend_, caps_}, *decoded);
  }();
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  return response;
}

bool Handler::answersOnLoop(const net::HttpRequest& request) const {
  const auto path = percentDecode(request.target);
  // Page files come from memory, and an undecodable target is a refusal, so neither can wait.
  if (!path || !path->starts_with("/api/")) return true;
  for (const Route* r : routesFor(*path)) {
    if (r->method == request.method) return r->runs == Runs::onLoop;
  }
  return true;  // not found, or a method the path does not take
}

net::HttpResponse Handler::admitted(const Call& call, const std::string& path) const {
  // Page files come before the token check, because a browser loading the page has no way to
  // attach the token yet.
  if (!path.starts_with("/api/")) return serveStatic(call, path);

  const net::HttpRequest& request = call.request;
  const auto authorization = request.headers.get("Authorization");
  if (!authorization || !sameSecret(*authorization, "Bearer " + token_)) {
    return call.error(401, "데스크톱 앱에서 설정 화면을 다시 여세요.");
  }
  const auto origin = request.headers.get("Origin");
  // A GET may come without Origin, but a POST has to carry the page's own. Missing counts as "",
  // which matches nothing.
  if (origin || request.method == "POST") {
    if (origin.value_or("") != "http://" + address_) return call.error(403, kSameComputerOnly);
  }
  if (request.headers.get("Sec-Fetch-Site") == "cross-site") return call.error(403, kSameComputerOnly);

  return serveApi(call, path);
}

net::HttpResponse Handler::serveStatic(const Call& call, const std::string& path) const {
  const StaticFile* entry = nullptr;
  for (const StaticFile& f : kStaticFiles) {
    if (f.path == path) entry = &f;
  }
  if (entry == nullptr) return notFound();
  if (call.request.method != "GET") return methodNotAllowed(call, "GET");
  const auto content = embeddedWeb(entry->file);
  if (!content) return call.error(500, "화면을 읽을 수 없습니다.");
  net::HttpResponse r;
  r.headers.set("Content-Type", std::string(entry->contentType));
  r.body = std::string(*content);
  return r;
}

net::HttpResponse Handler::serveApi(const Call& call, const std::string& path) const {
  const std::vector<const Route*> routes = routesFor(path);
  // A route whose capability the backend lacks is not there at all.
  if (routes.empty() || !offered(caps_, routes.front()->needs)) return notFound();
  const Route* route = nullptr;
  std::string allow;
  for (const Route* r : routes) {
    // The loop runs to the end even after a match, since a refusal has to list every method of the
    // path.
    if (r->method == call.request.method) route = r;
    allow += (allow.empty() ? "" : ", ") + std::string(r->method);
  }
  if (route == nullptr) return methodNotAllowed(call, allow);
  if (!route->body) return route->operate(call, Json());
  auto body = decode(call, *route->body);
  // The variant holds a response only when decoding failed; that response is then the final
  // answer.
  if (auto* answer = std::get_if<net::HttpResponse>(&body)) return std::move(*answer);
  return route->operate(call, std::get<Json>(body));
}

}  // namespace tavlin::control
