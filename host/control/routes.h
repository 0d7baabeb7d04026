// The control API's routes: each is a method and path with the capability it needs, the body it
// takes, and one operation. The handler admits a request, finds its route and decodes its body;
// the operation only translates between the decoded request and the backend.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "control/backend.h"
#include "control/translate.h"
#include "net/http.h"

namespace tavlin::control {

// Messages that more than one route answers.
inline constexpr const char* kCheckBody = "요청 내용을 확인하세요.";
inline constexpr const char* kUnsupportedMethod = "지원하지 않는 요청입니다.";
inline constexpr const char* kQRNotReady = "외부 주소가 준비된 뒤 QR을 표시할 수 있습니다.";
inline constexpr const char* kQRFailed = "QR 이미지를 만들 수 없습니다.";

// One admitted request, with what its operation may use.
struct Call {
  const net::HttpRequest& request;
  std::optional<std::string> language;
  const MessageCatalog& catalog;
  Backend& backend;
  const Capabilities& caps;

  const Context& context() const { return request.context; }
  // A plain-text answer with the message in the request's language.
  net::HttpResponse error(int status, std::string_view korean) const;
};

enum class Needs { nothing, quitting, reporting, login, editor, library };

// The body a route takes: a JSON object of at most `limit` bytes with these members.
struct Body {
  size_t limit = 0;
  std::vector<JsonField> fields;
};
inline constexpr size_t kSmallBody = 1024;
inline constexpr size_t kLargeBody = 16384;

// Where a route's operation runs: on a worker thread of its own (it may wait on a child, the
// disk, the router or the user), or on the connection's event loop, for an operation that
// answers from memory under at most a short lock and so never delays another request.
enum class Runs { onWorker, onLoop };

struct Route {
  std::string_view method;
  std::string_view path;
  Needs needs = Needs::nothing;
  std::optional<Body> body;  // none: the request's body is not read
  net::HttpResponse (*operate)(const Call& call, const Json& body);
  Runs runs = Runs::onWorker;
};

// The routes by concern: the connection and its QR code, the music library, the editor.
std::span<const Route> connectionRoutes();
std::span<const Route> libraryRoutes();
std::span<const Route> editorRoutes();

// Answers the operations share.
net::HttpResponse jsonResponse(const Json& value, std::string_view contentType = "application/json");
net::HttpResponse pngResponse(std::string png);
net::HttpResponse noContent();

// The ready public address, when the status has one usable for a QR code.
struct ReadyAddress {
  std::string text;
  std::string host;  // with port, as written
  std::string path;  // escaped
};
std::optional<ReadyAddress> readyQRAddress(const Status& status);

}  // namespace tavlin::control
