// The editor's routes: its settings, switching it on and off, a further pairing key, and the
// pairing QR code. The editor itself may not exist; then they are not found.
#include "base/json.h"
#include "control/qr.h"
#include "control/routes.h"

namespace tavlin::control {
namespace {

// Only reached when the editor exists (the handler checks).
LibraryEditor& editorOf(const Call& call) { return *call.caps.editor->LibraryEditor(); }

// From the editor's memory: answered on the server's loop.
net::HttpResponse settings(const Call& call, const Json&) {
  // An empty root means that editing is off, which is also how the status route reads it.
  const auto [root, originRoot] = editorOf(call).Settings();
  return jsonResponse(Json{{"root", root}, {"originRoot", originRoot}});
}

// One route switches both ways. With enabled false the two roots are ignored; with true, missing
// ones become "" and Enable decides whether they will do.
net::HttpResponse configure(const Call& call, const Json& body) {
  const auto enabled = memberBool(body, "enabled");
  if (!enabled) return call.error(400, "편집 허용 여부를 선택하세요.");
  LibraryEditor& editor = editorOf(call);
  if (*enabled) {
    auto key = editor.Enable(memberString(body, "root").value_or(""), memberString(body, "originRoot").value_or(""));
    if (!key) return call.error(400, key.error().message());
    return jsonResponse(Json{{"key", *key}});
  }
  // A returned error means that Disable failed. The client gets a fixed message, and the error's
  // own text is not passed on.
  if (editor.Disable()) return call.error(500, "편집 권한을 해제하지 못했습니다.");
  return noContent();
}

net::HttpResponse pair(const Call& call, const Json&) {
  auto key = editorOf(call).AddKey();
  if (!key) return call.error(409, key.error().message());
  return jsonResponse(Json{{"key", *key}});
}

net::HttpResponse pairingQR(const Call& call, const Json& body) {
  const auto address = readyQRAddress(call.backend.Status());
  if (!address) return call.error(409, kQRNotReady);
  // The server named by the page has to equal the current address exactly, so a page showing an
  // outdated address gets no code. A path other than "/" is refused because the payload below
  // carries only scheme, host and port.
  if ((!address->path.empty() && address->path != "/") || memberString(body, "server").value_or("") != address->text) {
    return call.error(409, "직접 연결 주소를 다시 확인하세요.");
  }
  const std::string key = memberString(body, "key").value_or("");
  // A key that the editor no longer accepts would give a code that cannot pair, so it is checked
  // before drawing.
  if (!editorOf(call).AcceptsKey(key)) return call.error(403, "현재 편집 키를 확인하세요.");
  Json payload;
  payload["v"] = 1;
  payload["type"] = "tavlin-edit";
  // Rebuilt from the host part, which drops a trailing slash.
  payload["server"] = "https://" + address->host;
  payload["key"] = key;
  auto png = renderQR(dumpCompact(payload), QRImage{.modulePixels = 8});
  if (!png) return call.error(422, kQRFailed);
  return pngResponse(std::move(*png));
}

// Rows sharing a path need the same capability, since serveApi reads it from the first match.
// Their order is also the order of the Allow header.
const Route kRoutes[] = {
    {"GET", "/api/library-editor", Needs::editor, std::nullopt, settings, Runs::onLoop},
    {"POST", "/api/library-editor", Needs::editor,
     Body{kLargeBody,
          {{"enabled", Json::value_t::boolean}, {"root", Json::value_t::string}, {"originRoot", Json::value_t::string}}},
     configure},
    {"POST", "/api/library-editor/pair", Needs::editor, Body{kSmallBody, {}}, pair},
    {"POST", "/api/library-editor/qr", Needs::editor,
     Body{kSmallBody, {{"key", Json::value_t::string}, {"server", Json::value_t::string}}}, pairingQR},
};

}  // namespace

std::span<const Route> editorRoutes() { return kRoutes; }

}  // namespace tavlin::control
