/*
 * Calls the handler directly, without a socket, against fake backends that record what reached
 * them. The fixture builds a request that would be admitted, and a test changes what it wants to
 * see refused or passed on. Requests ask for English, so comparing whole bodies checks the
 * catalog's translations together with the routing. Three parameterised suites cover admission,
 * the start body and the filtering of a status for display; the remaining tests walk through
 * single routes, often changing the backend between requests.
 */
#include "control/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/child_process.h"
#include "base/json.h"

namespace tavlin::control {
namespace {

// Serves as listening address, Host header and, with a scheme, Origin, so the three agree unless a
// test changes one. Nothing listens on the port, but it has to be non-zero for the handler to
// accept requests.
const std::string kAddress = "127.0.0.1:40123";
// The admission table spells out a variant with the last digit changed, 9 to 0, to have a wrong
// token of equal length. A new value here needs a new variant there.
const std::string kToken = "tok-0123456789";

// Starts with an empty root, which reads as editing switched off, and Enable stores a new one.
// Only "key-1", the key from Enable, is accepted afterwards; the "key-2" from AddKey is not.
// Disable returns the error a test has planted and leaves the root as it was.
class FakeEditor final : public LibraryEditor {
 public:
  std::string root;
  Error disableError;
  std::pair<std::string, std::string> Settings() override { return {root, "/music"}; }
  Result<std::string> Enable(const std::string& r, const std::string&) override {
    // The text has to be one the catalog knows, because EditorRoutes expects its English form in
    // the answer.
    if (r.empty()) return fail(newError("음악 폴더의 절대 경로를 입력하세요."));
    root = r;
    return std::string("key-1");
  }
  Error Disable() override { return disableError; }
  Result<std::string> AddKey() override { return std::string("key-2"); }
  bool AcceptsKey(const std::string& key) override { return key == "key-1"; }
};

// Only the three core operations.
class CoreBackend : public Backend {
 public:
  // The type is qualified because the method Status() takes over the plain name inside this class.
  // The message is a catalog entry, so that the status test can expect it in English.
  control::Status status{.Phase = ConnectionPhase::idle, .Message = "음악 소스를 선택한 뒤 자동 연결을 시작하세요."};
  // A default Error means success; a test assigns one to make Start fail.
  Error startError;
  std::string startedHost;
  // The recorded host alone cannot show whether Start ran, since an empty host is a valid
  // argument.
  bool started = false;
  Error Start(const Context&, const std::string& host) override {
    started = true;
    startedHost = host;
    return startError;
  }
  control::Status Status() override { return status; }
  Error Stop(const Context&) override { return Error(); }
};

// Every capability.
class FullBackend final : public CoreBackend,
                          public Quitting,
                          public Reporting,
                          public LoginRestore,
                          public EditorCapability,
                          public LibraryBackend {
 public:
  FakeEditor editor;
  // When false, the capability is still declared but LibraryEditor() returns null. This is the
  // case of a backend that could have an editor and has none at the moment.
  bool editorExists = true;
  bool quitRan = false;
  bool reported = false;
  // Holds enabled first, then restore, as ConfigureLogin received them.
  std::pair<bool, bool> login{};
  std::string selected;
  bool selectedExisting = false;

  Capabilities capabilities() override {
    // Each "this" converts to the interface its member expects. Designated initialisers have to
    // follow the order in which the struct declares its members, so a new one cannot simply go at
    // the end.
    return {.quitting = this, .reporting = this, .login = this, .editor = this, .library = this};
  }
  Result<std::function<void()>> PrepareQuit() override {
    // Preparing only hands over the function; the flag changes when somebody calls it. It captures
    // this, so the backend has to be alive when it runs.
    return std::function<void()>([this] { quitRan = true; });
  }
  Error ReportUnreachable(const Context&) override {
    reported = true;
    return Error();
  }
  Error ConfigureLogin(bool enabled, bool restore) override {
    login = {enabled, restore};
    return Error();
  }
  control::LibraryEditor* LibraryEditor() override { return editorExists ? &editor : nullptr; }
  Result<std::string> LibraryFolder() override { return std::string("/srv/music"); }
  Result<std::string> PickLibraryFolder(const Context&) override { return std::string("/picked"); }
  Error SelectLibrary(const Context&, const std::string& folder, const std::string&, const std::string&,
                      bool useExisting) override {
    selected = folder;
    selectedExisting = useExisting;
    return Error();
  }
};

class ControlApi : public testing::Test {
 protected:
  // Address and token can be replaced for handlers meant to refuse. The backend is held by
  // reference and has to outlive what is returned.
  std::shared_ptr<Handler> handlerFor(Backend& b, std::string address = kAddress, std::string token = kToken) {
    return Handler::New(b, std::move(address), std::move(token), MessageCatalog::load().value());
  }

  // A request as the setup page sends it, which a test then spoils in one respect.
  static net::HttpRequest pageRequest(const std::string& method, const std::string& target, const std::string& body = "") {
    // Starting from a request that passes every check means that a refusal comes from the one
    // thing a test changed. A GET carries no Origin here.
    net::HttpRequest r;
    r.method = method;
    r.target = target;
    r.peerAddress = "127.0.0.1";
    r.headers.set("Host", kAddress);
    r.headers.set("Authorization", "Bearer " + kToken);
    r.headers.set("Accept-Language", "en");
    if (method == "POST") {
      r.headers.set("Origin", "http://" + kAddress);
      r.headers.set("Content-Type", "application/json");
      // An empty body becomes {}, the least that decoding accepts. A test that really wants no
      // body has to clear the field afterwards.
      r.body = body.empty() ? "{}" : body;
    }
    return r;
  }

  // Each request gets a new handler, so only the state in backend_ carries over from one call to
  // the next.
  net::HttpResponse serve(const net::HttpRequest& r) { return handlerFor(backend_)->serve(r); }

  FullBackend backend_;
};

TEST_F(ControlApi, EveryAnswerCarriesTheSecurityHeaders) {
  // The three answers leave by different ways: an API route, a path that is not found and an
  // embedded page. The headers have to be on each of them.
  for (const auto& r : {serve(pageRequest("GET", "/api/status")), serve(pageRequest("GET", "/nothing")),
                        serve(pageRequest("GET", "/"))}) {
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
    EXPECT_TRUE(r.headers.get("Content-Security-Policy").value_or("").starts_with("default-src 'none'; script-src 'self'"));
  }
}

// The spoil function changes an otherwise good request. An empty body means that only the status
// is compared, as for the mapped loopback peer, whose answer is a normal status.
struct AdmissionCase {
  const char* name;
  std::function<void(net::HttpRequest&)> spoil;
  int status;
  std::string body;
};

class Admission : public ControlApi, public testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, RefusesInOrder) {
  net::HttpRequest r = pageRequest("GET", "/api/status");
  GetParam().spoil(r);
  const net::HttpResponse answer = serve(r);
  EXPECT_EQ(answer.status, GetParam().status);
  if (!GetParam().body.empty()) {
    EXPECT_EQ(answer.body, GetParam().body);
  }
}

// The escaped paths show that one spelling counts: %61 is "a" and %2F is "/", yet neither form is
// found. The mapped IPv6 loopback peer is the one entry that has to be admitted.
INSTANTIATE_TEST_SUITE_P(
    Rules, Admission,
    testing::Values(
        AdmissionCase{"localhost_host", [](auto& r) { r.headers.set("Host", "localhost:40123"); }, 403, "Access denied.\n"},
        AdmissionCase{"empty_host", [](auto& r) { r.headers.set("Host", ""); }, 403, "Access denied.\n"},
        AdmissionCase{"foreign_peer", [](auto& r) { r.peerAddress = "192.168.1.5"; }, 403, "Access denied.\n"},
        AdmissionCase{"mapped_loopback_peer", [](auto& r) { r.peerAddress = "::ffff:127.0.0.1"; }, 200, ""},
        AdmissionCase{"korean_without_language", [](auto& r) {
                        // The foreign peer causes the refusal, and the empty language header
                        // leaves its message in Korean.
                        r.peerAddress = "10.0.0.1";
                        r.headers.set("Accept-Language", "");
                      }, 403, "허용되지 않은 접속입니다.\n"},
        AdmissionCase{"query", [](auto& r) { r.target = "/api/status?x=1"; }, 404, "404 page not found\n"},
        AdmissionCase{"empty_query", [](auto& r) { r.target = "/api/status?"; }, 404, "404 page not found\n"},
        AdmissionCase{"encoded_slash", [](auto& r) { r.target = "/api%2Fstatus"; }, 404, "404 page not found\n"},
        AdmissionCase{"needless_escape", [](auto& r) { r.target = "/api/st%61tus"; }, 404, "404 page not found\n"},
        AdmissionCase{"missing_token", [](auto& r) { r.headers.set("Authorization", ""); }, 401,
                      "Reopen the setup window from the desktop app.\n"},
        AdmissionCase{"wrong_token_same_length", [](auto& r) { r.headers.set("Authorization", "Bearer tok-0123456780"); },
                      401, "Reopen the setup window from the desktop app.\n"},
        AdmissionCase{"token_without_scheme", [](auto& r) { r.headers.set("Authorization", kToken); }, 401,
                      "Reopen the setup window from the desktop app.\n"},
        AdmissionCase{"foreign_origin", [](auto& r) { r.headers.set("Origin", "http://evil.example"); }, 403,
                      "Send requests from the setup window on this computer.\n"},
        AdmissionCase{"cross_site_fetch", [](auto& r) { r.headers.set("Sec-Fetch-Site", "cross-site"); }, 403,
                      "Send requests from the setup window on this computer.\n"},
        AdmissionCase{"wrong_method", [](auto& r) { r.method = "DELETE"; }, 405, "Unsupported request method.\n"},
        AdmissionCase{"unknown_api", [](auto& r) { r.target = "/api/nothing"; }, 404, "404 page not found\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlApi, RefusingHandlerForBadAddressOrToken) {
  for (const auto& [address, token] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:0", kToken}, {"192.168.1.2:40123", kToken}, {"127.0.0.1", kToken}, {kAddress, ""}}) {
    net::HttpRequest r = pageRequest("GET", "/api/status");
    // Host is set to the handler's own address, so the Host comparison passes and the peer is
    // loopback. The 403 can then come only from the handler refusing its address or token at
    // construction.
    r.headers.set("Host", address);
    EXPECT_EQ(handlerFor(backend_, address, token)->serve(r).status, 403) << address;
  }
}

TEST_F(ControlApi, PostWithoutOriginIsRefused) {
  net::HttpRequest r = pageRequest("POST", "/api/stop");
  // The token is still right, so it is the missing Origin that refuses this POST.
  r.headers.set("Origin", "");
  EXPECT_EQ(serve(r).status, 403);
}

TEST_F(ControlApi, StaticPagesNeedNoTokenButOnlyGet) {
  net::HttpRequest r = pageRequest("GET", "/");
  r.headers.set("Authorization", "");
  net::HttpResponse page = serve(r);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // Both paths lead to the same embedded file, so the bodies have to be identical.
  EXPECT_EQ(serve(pageRequest("GET", "/editor")).body, page.body);
  EXPECT_EQ(serve(pageRequest("GET", "/app.js")).headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(serve(pageRequest("GET", "/app.css")).headers.get("Content-Type"), "text/css; charset=utf-8");
  net::HttpResponse font = serve(pageRequest("GET", "/InstrumentSerif-Regular.woff2"));
  EXPECT_EQ(font.headers.get("Content-Type"), "font/woff2");
  // A WOFF2 file begins with the signature wOF2. Together with the size check, this shows that the
  // binary file came through embedding whole enough to be a font.
  EXPECT_TRUE(font.body.starts_with("wOF2")) << "the embedded font is not a WOFF2 file";
  EXPECT_GT(font.body.size(), 10000u);
  net::HttpResponse post = serve(pageRequest("POST", "/"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET");
  EXPECT_EQ(serve(pageRequest("GET", "/index.html")).status, 404);
  // The query is refused before the path is looked up, although "/" itself exists.
  EXPECT_EQ(serve(pageRequest("GET", "/?x")).status, 404);
}

TEST_F(ControlApi, StatusIsLocalisedWithCapabilities) {
  // The message need not suit the phase; it only has to be in the catalog to show that it gets
  // translated.
  backend_.status = {.Phase = ConnectionPhase::ready, .Message = "외부 접속을 중지했습니다.", .Address = "https://8.8.8.8",
                     .CanReportUnreachable = true};
  // A root that is not empty is what makes editorEnabled appear.
  backend_.editor.root = "/music";
  net::HttpResponse r = serve(pageRequest("GET", "/api/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  // Comparing the whole text also fixes the order of the members, which is the order in which
  // statusJson and then the status route add them.
  EXPECT_EQ(r.body,
            R"({"phase":"ready","message":"Remote connection stopped.","address":"https://8.8.8.8","canReportUnreachable":true,"canQuit":true,"editorEnabled":true})"
            "\n");
}

TEST_F(ControlApi, CoreBackendHasNoOptionalRoutes) {
  CoreBackend core;
  auto h = handlerFor(core);
  // The canQuit member is present even when false, whereas the editor and report flags are left
  // out. The empty address stays in as "".
  EXPECT_EQ(h->serve(pageRequest("GET", "/api/status")).body,
            R"({"phase":"idle","message":"Choose a music source, then start automatic setup.","address":"","canQuit":false})"
            "\n");
  // These paths exist for a backend that offers everything. Here they give 404 because the
  // capability is checked before the method and the body.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/quit"}, {"POST", "/api/unreachable"}, {"POST", "/api/login"}, {"GET", "/api/library"},
           {"POST", "/api/library/select"}, {"GET", "/api/library-editor"}, {"POST", "/api/library-editor/pair"}}) {
    EXPECT_EQ(h->serve(pageRequest(method, path)).status, 404) << path;
  }
}

// What counts is what a backend declares, not which interfaces its class happens to have.
TEST_F(ControlApi, UndeclaredCapabilityIsAbsentEvenWhenImplemented) {
  // Implements Quitting but does not override capabilities(), so the handler is never given the
  // interface.
  class QuietQuitter final : public CoreBackend, public Quitting {
   public:
    Result<std::function<void()>> PrepareQuit() override { return std::function<void()>([] {}); }
  } backend;
  auto h = handlerFor(backend);
  EXPECT_EQ(h->serve(pageRequest("POST", "/api/quit")).status, 404);
  EXPECT_NE(h->serve(pageRequest("GET", "/api/status")).body.find(R"("canQuit":false)"), std::string::npos);
}

// Where a path has routes for several methods, a wrong one is told all of them.
// What answers from memory is served on the server's loop; what may wait (on the pipeline, a
// child, the disk or the user) keeps a worker of its own.
TEST_F(ControlApi, OnlyWhatNeverBlocksIsAnsweredOnTheLoop) {
  struct Case {
    const char* method;
    const char* target;
    bool onLoop;
  };
  const auto handler = handlerFor(backend_);
  // A refusal needs no waiting: DELETE on the status path and GET on a path that takes only POST
  // are both true. GET /api/library is false, which shows that the route's own setting decides and
  // not the method.
  for (const Case c : {Case{"GET", "/", true}, Case{"GET", "/app.js", true}, Case{"GET", "/api/status", true},
                       Case{"GET", "/api/qr", true}, Case{"GET", "/api/nothing-here", true},
                       Case{"DELETE", "/api/status", true}, Case{"POST", "/api/start", false},
                       Case{"POST", "/api/stop", false}, Case{"POST", "/api/quit", false},
                       Case{"POST", "/api/login", false}, Case{"GET", "/api/library", false},
                       Case{"POST", "/api/library/pick", false}, Case{"POST", "/api/library/select", false},
                       Case{"GET", "/api/library-editor", true}, Case{"POST", "/api/library-editor/pair", false},
                       Case{"GET", "/api%2Fstop", true}}) {
    EXPECT_EQ(handler->answersOnLoop(pageRequest(c.method, c.target)), c.onLoop) << c.method << " " << c.target;
  }
}

TEST_F(ControlApi, WrongMethodNamesEveryAcceptedOne) {
  const auto r = serve(pageRequest("DELETE", "/api/library-editor"));
  EXPECT_EQ(r.status, 405);
  // The names come in the order of the rows in the route table, so swapping those rows would
  // change this text.
  EXPECT_EQ(r.headers.get("Allow"), "GET, POST");
  EXPECT_EQ(serve(pageRequest("GET", "/api/stop")).headers.get("Allow"), "POST");
}

struct BodyCase {
  const char* name;
  std::string contentType;
  std::string body;
  int status;
  std::string answer;
};

// Named apart from the fixture so that the suite can have its own parameter type.
class StartBody : public ControlApi, public testing::WithParamInterface<BodyCase> {};

TEST_P(StartBody, Decodes) {
  net::HttpRequest r = pageRequest("POST", "/api/start", GetParam().body);
  // Replaces the type that the page would send, so that one table can cover both headers and
  // bodies.
  r.headers.set("Content-Type", GetParam().contentType);
  const net::HttpResponse answer = serve(r);
  EXPECT_EQ(answer.status, GetParam().status);
  EXPECT_EQ(answer.body, GetParam().answer);
}

// Some entries fail in decoding, others in the route, and the message tells which: a missing or
// null host decodes and is then refused by start. For the long body, 9 characters before and 21
// after the 1000 spaces make 1030 bytes, six over the limit in its name. Member names match
// whatever their case, so HOST is taken as host.
INSTANTIATE_TEST_SUITE_P(
    Bodies, StartBody,
    testing::Values(
        BodyCase{"empty_host_starts_detection", "application/json", R"({"host":"","acceptTerms":true})", 204, ""},
        BodyCase{"capitals", "application/json; charset=utf-8", R"({"HOST":" 8.8.8.8 ","AcceptTerms":true})", 204, ""},
        BodyCase{"no_host_key", "application/json", R"({"acceptTerms":true})", 400,
                 "Check the address and certificate terms agreement.\n"},
        BodyCase{"null_host", "application/json", R"({"host":null,"acceptTerms":true})", 400,
                 "Check the address and certificate terms agreement.\n"},
        BodyCase{"terms_refused", "application/json", R"({"host":"","acceptTerms":false})", 400,
                 "Check the address and certificate terms agreement.\n"},
        BodyCase{"unknown_key", "application/json", R"({"host":"","acceptTerms":true,"x":1})", 400,
                 "Check the request body and try again.\n"},
        BodyCase{"trailing_data", "application/json", R"({"host":"","acceptTerms":true}{})", 400,
                 "Check the request body and try again.\n"},
        BodyCase{"null_body", "application/json", "null", 400, "Check the request body and try again.\n"},
        BodyCase{"malformed", "application/json", "{\"host\":", 400, "Check the request body and try again.\n"},
        BodyCase{"over_1024_bytes", "application/json",
                 R"({"host":")" + std::string(1000, ' ') + R"(","acceptTerms":true})", 400,
                 "Check the request body and try again.\n"},
        BodyCase{"form_content_type", "application/x-www-form-urlencoded", "{}", 415, "A JSON request is required.\n"},
        BodyCase{"no_content_type", "", "{}", 415, "A JSON request is required.\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlApi, StartPassesTrimmedHostAndLocalisesItsError) {
  // ASSERT stops the test here if the request fails, as the recorded host would then mean nothing.
  ASSERT_EQ(serve(pageRequest("POST", "/api/start", R"({"host":"  music.example.com ","acceptTerms":true})")).status, 204);
  EXPECT_EQ(backend_.startedHost, "music.example.com");
  // The backend's error is written in Korean, and the English body below shows that such texts go
  // through the catalog too.
  backend_.startError = newError("설정 중이거나 이미 연결되어 있습니다.");
  net::HttpResponse r = serve(pageRequest("POST", "/api/start", R"({"host":"","acceptTerms":true})"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Setup is already in progress or connected.\n");
}

TEST_F(ControlApi, LargeLibrarySelectBodyIsAccepted) {
  // Makes the body far longer than the one StartBody expects to be refused, so it passes only if
  // this route has the larger limit.
  const std::string password(16000, 'p');
  net::HttpResponse r = serve(pageRequest(
      "POST", "/api/library/select", R"({"folder":"/m","username":"u","password":")" + password + R"(","install":true})"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(backend_.selected, "/m");
  // Without "install" the request is refused before anything is selected.
  net::HttpResponse refused = serve(pageRequest("POST", "/api/library/select", R"({"folder":"/m"})"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Agree to download Navidrome before connecting a music folder.\n");
  // An existing library needs neither a folder nor consent to install.
  EXPECT_EQ(serve(pageRequest("POST", "/api/library/select", R"({"useExisting":true})")).status, 204);
  EXPECT_TRUE(backend_.selectedExisting);
}

TEST_F(ControlApi, LibraryFolderAndPick) {
  EXPECT_EQ(serve(pageRequest("GET", "/api/library")).body, R"({"folder":"/srv/music"})" "\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/library/pick")).body, R"({"folder":"/picked"})" "\n");
  // Paths are matched whole, so something below a known path is not found rather than handled by
  // its parent.
  EXPECT_EQ(serve(pageRequest("GET", "/api/library/other")).status, 404);
  EXPECT_EQ(serve(pageRequest("POST", "/api/library")).headers.get("Allow"), "GET");
}

TEST_F(ControlApi, QuitOnlyWhenIdleOrErrorAndOnlyAfterTheAnswer) {
  backend_.status.Phase = ConnectionPhase::ready;
  net::HttpResponse refused = serve(pageRequest("POST", "/api/quit"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Stop Direct Connect before quitting.\n");
  // Error is allowed like idle, since no connection is running that would have to be stopped
  // first.
  backend_.status.Phase = ConnectionPhase::error;
  net::HttpResponse ok = serve(pageRequest("POST", "/api/quit"));
  EXPECT_EQ(ok.status, 204);
  // Serving the request has not run the function yet. The test then takes the server's part and
  // calls afterSend itself.
  EXPECT_FALSE(backend_.quitRan);
  ASSERT_TRUE(ok.afterSend);
  ok.afterSend();
  EXPECT_TRUE(backend_.quitRan);
}

TEST_F(ControlApi, UnreachableReportNeedsReportableReadyState) {
  // The backend starts out idle, so the first report is refused; the second comes in the ready
  // state with the flag set.
  EXPECT_EQ(serve(pageRequest("POST", "/api/unreachable")).body, "Check the current connection status and try again.\n");
  backend_.status = {.Phase = ConnectionPhase::ready, .Address = "https://8.8.8.8", .CanReportUnreachable = true};
  EXPECT_EQ(serve(pageRequest("POST", "/api/unreachable")).status, 204);
  EXPECT_TRUE(backend_.reported);
}

TEST_F(ControlApi, LoginBodyRules) {
  // Restore on its own is not enough, because enabled has no default.
  EXPECT_EQ(serve(pageRequest("POST", "/api/login", R"({"restore":true})")).status, 400);
  EXPECT_EQ(serve(pageRequest("POST", "/api/login", R"({"enabled":false,"restore":true})")).body,
            "Check the login recovery option.\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/login", R"({"enabled":true,"restore":true})")).status, 204);
  // The pair also shows that the two values did not change places on the way.
  EXPECT_EQ(backend_.login, std::make_pair(true, true));
}

TEST_F(ControlApi, AddressQROnlyForAReadyHttpsAddress) {
  // Each address breaks a different rule: scheme, empty host, user name, query and fragment. The
  // query is a lone "?", which counts although nothing follows it.
  for (const char* address : {"http://8.8.8.8", "https://", "https://u@8.8.8.8", "https://8.8.8.8?", "https://8.8.8.8#f"}) {
    backend_.status = {.Phase = ConnectionPhase::ready, .Address = address};
    net::HttpResponse r = serve(pageRequest("GET", "/api/qr"));
    EXPECT_EQ(r.status, 409) << address;
    EXPECT_EQ(r.body, "QR code is available once the public HTTPS address is ready.\n");
  }
  backend_.status = {.Phase = ConnectionPhase::ready, .Address = "https://music.example.com"};
  net::HttpResponse png = serve(pageRequest("GET", "/api/qr"));
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.headers.get("Content-Type"), "image/png");
}

TEST_F(ControlApi, EditorRoutes) {
  // The steps below share one editor, so their order matters: the root is still empty here because
  // nothing has enabled it.
  EXPECT_EQ(serve(pageRequest("GET", "/api/library-editor")).body, R"({"root":"","originRoot":"/music"})" "\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/library-editor", R"({"root":"/m"})")).body,
            "Choose whether to allow file editing.\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/library-editor", R"({"enabled":true,"root":""})")).body,
            "Enter the absolute path to your music folder.\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/library-editor", R"({"enabled":true,"root":"/m"})")).body,
            R"({"key":"key-1"})" "\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/library-editor/pair")).body, R"({"key":"key-2"})" "\n");
  EXPECT_EQ(serve(pageRequest("POST", "/api/library-editor", R"({"enabled":false})")).status, 204);
  // The word "disk" must not turn up in the answer, which has a fixed text for this failure.
  backend_.editor.disableError = newError("disk");
  net::HttpResponse failed = serve(pageRequest("POST", "/api/library-editor", R"({"enabled":false})"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Could not revoke editing access.\n");
  EXPECT_EQ(serve(pageRequest("PUT", "/api/library-editor")).headers.get("Allow"), "GET, POST");
  // The capability stays declared and only the editor goes away, yet the routes vanish with it.
  backend_.editorExists = false;
  EXPECT_EQ(serve(pageRequest("GET", "/api/library-editor")).status, 404);
}

TEST_F(ControlApi, EditorQRChecksAddressAndKey) {
  const auto qr = [&](const std::string& body) { return serve(pageRequest("POST", "/api/library-editor/qr", body)); };
  // The key and server would do, but the backend is still idle, so the refusal comes from the
  // address.
  EXPECT_EQ(qr(R"({"key":"key-1","server":"https://8.8.8.8"})").status, 409);  // not ready
  backend_.status = {.Phase = ConnectionPhase::ready, .Address = "https://8.8.8.8"};
  EXPECT_EQ(qr(R"({"key":"key-1","server":"https://1.1.1.1"})").body, "Check the Direct Connect address and try again.\n");
  EXPECT_EQ(qr(R"({"key":"stale","server":"https://8.8.8.8"})").status, 403);
  net::HttpResponse ok = qr(R"({"key":"key-1","server":"https://8.8.8.8"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("Content-Type"), "image/png");
  // What a phone's camera reads from it (zbarimg, a decoder of its own).
  const auto png = std::filesystem::temp_directory_path() / ("tavlin-qr-" + std::to_string(::getpid()) + ".png");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // decoder opens it.
  std::ofstream(png, std::ios::binary) << ok.body;
  std::string decoded;
  // The decoder is looked up on the search path, so the test fails on a machine where zbarimg is
  // not installed.
  Error decodeError = runCommand(Context::background(),
                                 {.program = "zbarimg", .args = {"--raw", "-q", png.string()}, .searchPath = true},
                                 {.capturedStdout = &decoded});
  // Removed before the assertion, which would leave the function on failure and the file behind.
  std::filesystem::remove(png);
  ASSERT_FALSE(decodeError) << decodeError.message();
  // The line break at the end is added by zbarimg and is not in the code. The text also fixes the
  // order of the payload's members.
  EXPECT_EQ(decoded, R"({"v":1,"type":"tavlin-edit","server":"https://8.8.8.8","key":"key-1"})" "\n");
  // Server and address agree here, so it is the path alone that causes the refusal.
  backend_.status.Address = "https://8.8.8.8/sub";
  EXPECT_EQ(qr(R"({"key":"key-1","server":"https://8.8.8.8/sub"})").status, 409);
  EXPECT_EQ(serve(pageRequest("GET", "/api/library-editor/qr")).status, 405);
}

// Rule and router have separate expectations because a bad router link is dropped without the
// rule, but not the other way round.
struct DisplayCase {
  const char* name;
  Status in;
  bool keepsRule;
  bool keepsRouter;
};

class Display : public testing::TestWithParam<DisplayCase> {};

TEST_P(Display, FiltersGuide) {
  const Status out = displayStatus(GetParam().in);
  EXPECT_EQ(out.ManualForward.has_value(), GetParam().keepsRule);
  EXPECT_EQ(!out.RouterURL.empty(), GetParam().keepsRouter);
  // Filtering may touch only the guide, so phase and message have to come out unchanged.
  EXPECT_EQ(out.Phase, GetParam().in.Phase);
  EXPECT_EQ(out.Message, GetParam().in.Message);
}

// Builds a status with both ports non-zero, so a case is decided by the arguments it passes. The
// phase defaults to error, the only one in which a guide is shown.
Status guide(std::string lanIP, std::string protocol, std::string router, ConnectionPhase phase = ConnectionPhase::error) {
  return Status{.Phase = phase, .Message = "m", .RouterURL = std::move(router),
                .ManualForward = ManualForward{std::move(lanIP), 443, 14533, std::move(protocol)}};
}

// Cases with a bad rule or phase expect both parts gone; those with a bad router expect the rule
// to stay. 172.20 is kept because the private block runs from 172.16 to 172.31, and link-local
// routers are kept as well.
INSTANTIATE_TEST_SUITE_P(
    Guides, Display,
    testing::Values(DisplayCase{"valid", guide("192.168.0.10", "TCP", "http://192.168.0.1/"), true, true},
                    DisplayCase{"not_error_phase", guide("192.168.0.10", "TCP", "http://192.168.0.1/", ConnectionPhase::ready), false, false},
                    DisplayCase{"mapped_lan_ip", guide("::ffff:192.168.0.10", "TCP", "http://192.168.0.1/"), false, false},
                    DisplayCase{"lower_case_tcp", guide("192.168.0.10", "tcp", "http://192.168.0.1/"), false, false},
                    DisplayCase{"loopback_lan_ip", guide("127.0.0.1", "TCP", "http://192.168.0.1/"), false, false},
                    DisplayCase{"router_with_port", guide("192.168.0.10", "TCP", "http://192.168.0.1:8080/"), true, false},
                    DisplayCase{"public_router", guide("192.168.0.10", "TCP", "http://8.8.8.8/"), true, false},
                    DisplayCase{"https_router", guide("192.168.0.10", "TCP", "https://192.168.0.1/"), true, false},
                    DisplayCase{"router_path", guide("192.168.0.10", "TCP", "http://192.168.0.1/admin"), true, false},
                    DisplayCase{"router_query", guide("192.168.0.10", "TCP", "http://192.168.0.1/?"), true, false},
                    DisplayCase{"router_user", guide("192.168.0.10", "TCP", "http://a@192.168.0.1/"), true, false},
                    DisplayCase{"link_local_router", guide("192.168.0.10", "TCP", "http://169.254.1.1"), true, true},
                    DisplayCase{"router_172_16", guide("10.0.0.2", "TCP", "http://172.20.0.1/"), true, true},
                    DisplayCase{"router_five_numbers", guide("10.0.0.2", "TCP", "http://192.168.0.1.5/"), true, false}),
    [](const auto& info) { return info.param.name; });

TEST(DisplayStatus, ZeroPortDropsRule) {
  Status s = guide("192.168.0.10", "TCP", "http://192.168.0.1/");
  // The helper fixes the ports, so the zero is set afterwards. Everything else is valid, which
  // leaves the port as the only reason to drop the rule.
  s.ManualForward->ExternalPort = 0;
  EXPECT_FALSE(displayStatus(s).ManualForward);
}

}  // namespace
}  // namespace tavlin::control
