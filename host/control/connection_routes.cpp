// The connection's routes: status, start, stop, the unreachable report, quit, login restore and
// the address QR code.
#include "base/text.h"
#include "base/url_parse.h"
#include "control/handler.h"
#include "control/qr.h"
#include "control/routes.h"

namespace tavlin::control {
namespace {

// Phase, message and address go into every answer, an empty address as "". The router link,
// forwarding rule and report flag appear only when set, so a reader has to take a missing member
// as "not offered".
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

net::HttpResponse status(const Call& call, const Json&) {
  // A single snapshot feeds the whole answer, so that phase, message and flags belong to the same
  // moment.
  const Status shown = displayStatus(call.backend.Status());
  Status localized = shown;
  localized.Message = call.catalog.localize(call.language, shown.Message);
  // The backend's flag is narrowed by the same conditions that the unreachable route enforces, so
  // the page does not offer a report that would be refused.
  localized.CanReportUnreachable =
      call.caps.reporting != nullptr && shown.Phase == ConnectionPhase::ready && shown.CanReportUnreachable;
  Json out = statusJson(localized);
  out["canQuit"] = call.caps.quitting != nullptr;
  // The editor counts as enabled once its root is not empty. The capability and the editor behind
  // it can each be null, hence two checks before Settings is called.
  bool editorEnabled = false;
  if (call.caps.editor != nullptr) {
    if (LibraryEditor* editor = call.caps.editor->LibraryEditor()) editorEnabled = !editor->Settings().first.empty();
  }
  if (editorEnabled) out["editorEnabled"] = true;
  return jsonResponse(out, "application/json; charset=utf-8");
}

net::HttpResponse start(const Call& call, const Json& body) {
  const auto host = memberString(body, "host");
  // An absent or null host is refused, but an empty one passes and reaches Start as "". Terms have
  // to be an explicit true.
  if (!host || !memberBool(body, "acceptTerms").value_or(false)) {
    return call.error(400, "주소 입력과 인증서 약관 동의를 확인하세요.");
  }
  if (Error err = call.backend.Start(call.context(), std::string(trimSpace(*host)))) {
    return call.error(409, err.message());
  }
  return noContent();
}

net::HttpResponse stop(const Call& call, const Json&) {
  if (Error err = call.backend.Stop(call.context())) return call.error(409, err.message());
  return noContent();
}

net::HttpResponse unreachable(const Call& call, const Json&) {
  // The state is read afresh, since it may have changed after the page last asked. The reporting
  // pointer needs no null check here: serveApi answers 404 when the capability is missing.
  const Status current = call.backend.Status();
  if (current.Phase != ConnectionPhase::ready || !current.CanReportUnreachable) {
    return call.error(409, kCheckConnectionStatus);
  }
  if (Error err = call.caps.reporting->ReportUnreachable(call.context())) return call.error(409, err.message());
  return noContent();
}

net::HttpResponse quit(const Call& call, const Json&) {
  const ConnectionPhase phase = call.backend.Status().Phase;
  // A connection that is being set up or is ready has to be stopped first; only idle and error let
  // the program end.
  if (phase != ConnectionPhase::idle && phase != ConnectionPhase::error) return call.error(409, kStopBeforeQuit);
  auto quitFunction = call.caps.quitting->PrepareQuit();
  if (!quitFunction) return call.error(409, quitFunction.error().message());
  net::HttpResponse r = noContent();
  // The process begins to end only after the client has its answer.
  r.afterSend = std::move(*quitFunction);
  return r;
}

net::HttpResponse login(const Call& call, const Json& body) {
  const auto enabled = memberBool(body, "enabled");
  const bool restore = memberBool(body, "restore").value_or(false);
  // Enabled has no default, while a missing restore means false. So {"enabled":false} passes as
  // (false, false), but asking to restore a disabled login is refused.
  if (!enabled || (restore && !*enabled)) return call.error(400, "로그인 복구 옵션을 확인하세요.");
  if (Error err = call.caps.login->ConfigureLogin(*enabled, restore)) return call.error(409, err.message());
  return noContent();
}

net::HttpResponse addressQR(const Call& call, const Json&) {
  const auto address = readyQRAddress(call.backend.Status());
  if (!address) return call.error(409, kQRNotReady);
  auto png = renderQR(address->text, QRImage{.minSide = 256});
  if (!png) return call.error(422, kQRFailed);
  return pngResponse(std::move(*png));
}

// Even an operation without arguments takes a JSON object, such as {}, and no members in it. The
// table below copies this value, so it has to be defined first.
const Body kEmpty{kSmallBody, {}};

// A row with std::nullopt gets a null Json and its request body is not looked at. Rows that leave
// out Runs::onLoop are kept off the server's loop, because their operations may wait.
const Route kRoutes[] = {
    {"GET", "/api/status", Needs::nothing, std::nullopt, status, Runs::onLoop},
    {"POST", "/api/start", Needs::nothing,
     Body{kSmallBody, {{"host", Json::value_t::string}, {"acceptTerms", Json::value_t::boolean}}}, start},
    {"POST", "/api/stop", Needs::nothing, kEmpty, stop},
    {"POST", "/api/unreachable", Needs::reporting, kEmpty, unreachable},
    {"POST", "/api/quit", Needs::quitting, kEmpty, quit},
    {"POST", "/api/login", Needs::login,
     Body{kSmallBody, {{"enabled", Json::value_t::boolean}, {"restore", Json::value_t::boolean}}}, login},
    {"GET", "/api/qr", Needs::nothing, std::nullopt, addressQR, Runs::onLoop},
};

}  // namespace

std::span<const Route> connectionRoutes() { return kRoutes; }

// Gives both QR routes their address, or nothing unless the connection is ready with a plain https
// URL. A path is let through here; pairingQR applies its own stricter rule.
std::optional<ReadyAddress> readyQRAddress(const Status& status) {
  if (status.Phase != ConnectionPhase::ready) return std::nullopt;
  auto parsed = parseAbsoluteURL(status.Address);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // A bare "?" already counts as a query, so it is refused even with nothing after it.
  if (u.scheme() != "https" || u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return std::nullopt;
  }
  // The parts are copied into strings because the view belongs to the local parse result. The host
  // part keeps an explicit port, so a URL on port 8443 yields "name:8443".
  return ReadyAddress{std::string(u.buffer()), std::string(u.encoded_host_and_port()), std::string(u.encoded_path())};
}

}  // namespace tavlin::control
