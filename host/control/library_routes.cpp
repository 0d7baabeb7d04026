// The music library's routes: the chosen folder, the folder chooser and the folder choice.
#include "control/routes.h"

namespace tavlin::control {
namespace {

// A backend failure becomes a 409 that carries the backend's own message, as in the other two
// operations.
net::HttpResponse folder(const Call& call, const Json&) {
  auto folder = call.caps.library->LibraryFolder();
  if (!folder) return call.error(409, folder.error().message());
  return jsonResponse(Json{{"folder", *folder}});
}

net::HttpResponse pick(const Call& call, const Json&) {
  auto folder = call.caps.library->PickLibraryFolder(call.context());
  if (!folder) return call.error(409, folder.error().message());
  return jsonResponse(Json{{"folder", *folder}});
}

// Consent is checked first, so a request without it gets a 400 and never reaches the backend. An
// absent useExisting or install counts as false, and install is not looked at when useExisting is
// true.
net::HttpResponse select(const Call& call, const Json& body) {
  const bool useExisting = memberBool(body, "useExisting").value_or(false);
  // "install" is only the user's consent to the download; it is not passed on.
  if (!useExisting && !memberBool(body, "install").value_or(false)) {
    // This text has to equal its key in kKoreanToEnglish exactly, or the catalog finds no
    // translation and the answer stays Korean.
    return call.error(400, "Navidrome 설치에 동의한 뒤 음악 폴더를 연결하세요.");
  }
  // Absent text members are passed on as empty strings, so judging them is left to the backend.
  if (Error err = call.caps.library->SelectLibrary(call.context(), memberString(body, "folder").value_or(""),
                                                   memberString(body, "username").value_or(""),
                                                   memberString(body, "password").value_or(""), useExisting)) {
    return call.error(409, err.message());
  }
  return noContent();
}

const Route kRoutes[] = {
    {"GET", "/api/library", Needs::library, std::nullopt, folder},
    {"POST", "/api/library/pick", Needs::library, Body{kSmallBody, {}}, pick},
    {"POST", "/api/library/select", Needs::library,
     Body{kLargeBody,
          {{"folder", Json::value_t::string},
           {"username", Json::value_t::string},
           {"password", Json::value_t::string},
           {"useExisting", Json::value_t::boolean},
           {"install", Json::value_t::boolean}}},
     select},
};

}  // namespace

// The span points into kRoutes, which has static storage, so it stays valid after the call.
std::span<const Route> libraryRoutes() { return kRoutes; }

}  // namespace tavlin::control
