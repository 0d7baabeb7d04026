/*
 * Runs the origin's request handling on a real event loop between two fakes: a scripted music
 * server behind it and a recording writer in front. A test scripts the server, sends a request
 * through the loop, then compares what the client saw with what the server was asked. The first
 * half covers refusals, the fields passed in each direction and broken transfers; the second half
 * covers counting failed logins by client address. The fixture's tests share one server, clock,
 * throttle and handler across their requests, so failures add up from one request to the next, and
 * time is moved by hand.
 */
#include "origin/handler.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "temp_dir.h"

namespace tavlin::origin {
namespace {

// A music server that answers with a scripted head and body pieces, and remembers the request.
class ScriptedServer final : public net::Upstream {
 public:
  int status = 200;
  net::Headers headers;
  std::vector<std::string> pieces = {"hello ", "phone"};
  bool failAfterPieces = false;  // the connection breaks after the pieces
  bool unreachable = false;
  // Holds the latest request that arrived, and is empty as long as none has. It is kept across
  // calls, so a test that sends several requests has to reset it before it can tell that the
  // newest one got through.
  std::optional<net::UpstreamRequest> asked;
  int calls = 0;
  std::function<void()> beforeHead;               // runs while the request is with the server
  std::function<void(size_t piece)> beforePiece;  // runs before each piece is handed over

  net::Task<Error> call(const Context&, const net::UpstreamRequest& request,
                                     const net::UpstreamReader& reader) override {
    // Recorded before any scripted failure, so a request to an unreachable server still counts as
    // one that was forwarded.
    asked = request;
    ++calls;
    if (unreachable) co_return newError("connection refused");
    if (beforeHead) beforeHead();
    // A reader that turns the head down ends the call before any piece is offered.
    if (!reader.onHead(status, headers)) co_return newError("refused answer");
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (beforePiece) beforePiece(i);
      const bool taken = co_await reader.onBody(pieces[i]);
      // Stops at the first piece the reader does not take, so the pieces after it are never
      // offered.
      if (!taken) co_return newError("reader stopped");
    }
    // The reader has been given the head and all the pieces by now, so the returned error is the
    // only thing that tells this break from a normal end.
    if (failAfterPieces) co_return newError("connection reset");
    co_return Error();
  }
};

// What a handler wrote, as the client would see it.
struct RecordedAnswer final : net::LoopWriter {
  int status = 0;
  net::Headers headers;
  std::string bytes;
  // An answer handed over in one go sets completed; one written through head and body leaves it
  // false. After an abort the status and bytes already recorded stay readable, so a test can check
  // what went out before the cut.
  bool completed = false, aborted = false;
  bool clientGone = false;  // the client is reported gone

  bool head(int s, net::Headers h) override {
    status = s;
    headers = std::move(h);
    return true;
  }
  bool body(std::string_view bytes) override {
    // A client that is gone takes nothing, so bytes stays empty however many pieces are offered.
    if (clientGone) return false;
    this->bytes += bytes;
    return true;
  }
  void complete(net::HttpResponse r) override {
    status = r.status;
    headers = r.headers;
    // Replaces the recorded bytes where body appends to them, so a whole answer is compared
    // without anything written earlier.
    bytes = r.body;
    completed = true;
  }
  void abort() override { aborted = true; }
  // Answers at once whatever size is asked for: a slow client is not modelled, only a present or
  // an absent one.
  net::Task<bool> room(size_t) override { co_return !clientGone; }
};

// Builds a GET with nothing but a Host field; tests that need another method, more fields or a
// body change the returned request.
net::HttpRequest get(std::string target, std::string host = "music.example.com") {
  net::HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers.add("Host", std::move(host));
  return r;
}

// The handling's loop side, with `server` as the music server.
class OnALoop {
 public:
  OnALoop(ScriptedServer& server, LoginThrottle* throttle, editor::Editor* editor = nullptr) {
    OriginHandling handling = originHandling(
        "music.example.com", {.origin = "http://127.0.0.1:4533"},
        [&server](const net::LoopExecutor&) -> std::unique_ptr<net::Upstream> {
          // The handling wants to own its upstream, while the test has to keep the server to
          // script and inspect it. The owned object is therefore a thin forwarder to the borrowed
          // server.
          return std::make_unique<Borrowed>(server);
        },
        editor, throttle);
    handler_ = handling.onLoop(io_.get_executor());
  }
  bool takes(const net::HttpRequest& request) const { return handler_->takes(request); }
  // Serves `request` to its end.
  void serve(net::HttpRequest& request, RecordedAnswer& answer) {
    // Only queues the coroutine, which holds references to request and answer. Both stay valid
    // because run below returns only when the loop has no work left, and by then the answer is
    // finished.
    boost::asio::co_spawn(io_, handler_->serve(request, answer), boost::asio::detached);
    // An io_context that ran out of work stays stopped. Without the restart, run would return at
    // once from the second request on and the answer would stay blank.
    io_.restart();
    io_.run();
  }

 private:
  struct Borrowed final : net::Upstream {
    explicit Borrowed(ScriptedServer& s) : server(s) {}
    net::Task<Error> call(const Context& c, const net::UpstreamRequest& r, const net::UpstreamReader& reader) override {
      co_return co_await server.call(c, r, reader);
    }
    ScriptedServer& server;
  };
  boost::asio::io_context io_;
  // Declared after io_ so that it is destroyed first: the handler was made with that context's
  // executor.
  std::unique_ptr<net::LoopHandler> handler_;
};

class OriginHandler : public ::testing::Test {
 protected:
  // Sends one request as if from the address peer and returns once it has been served to its end.
  // The address is what failed logins are counted under, so tests that must not affect each
  // other's count pass different ones.
  RecordedAnswer serve(net::HttpRequest request, std::string peer = "203.0.113.9") {
    RecordedAnswer answer;
    request.peerAddress = std::move(peer);
    loop_.serve(request, answer);
    return answer;
  }
  // The order of these members matters: the throttle is built from the clock, and the loop borrows
  // the server and the throttle. Each is therefore constructed after what it uses and destroyed
  // before it.
  ScriptedServer server_;
  ManualClock clock_;
  LoginThrottle throttle_{clock_};
  OnALoop loop_{server_, &throttle_};
};

// One request that must be turned away, with the answer expected. The rows below fill it by
// position, so a new field in the middle shifts the values of every row.
struct RefusalCase {
  const char* label;
  std::string method, target, host;
  std::vector<std::pair<std::string, std::string>> fields;
  int status;
  std::string body;
};

class Refusals : public OriginHandler, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NothingReachesTheMusicServer) {
  const RefusalCase& c = GetParam();
  net::HttpRequest request = get(c.target, c.host);
  request.method = c.method;
  for (const auto& [n, v] : c.fields) request.headers.add(n, v);
  // Checked before the request is moved into serve, which leaves it empty.
  EXPECT_TRUE(loop_.takes(request)) << "a refusal is not answered on the server's loop";
  const RecordedAnswer answer = serve(std::move(request));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.bytes, c.body);
  // The streamed message is evaluated only when the expectation fails, which is just when asked
  // holds a request to read.
  EXPECT_FALSE(server_.asked) << "forwarded: " << server_.asked->target;
  // HTTP requires a 405 to list the methods that are allowed.
  if (c.status == 405) {
    EXPECT_EQ(answer.headers.get("Allow"), "GET, HEAD, POST");
  }
}

// A wrong host, a target that is not a plain path and an unlisted path all get this same body,
// whereas refusals for the method, the media type or an upgrade have an empty one.
const std::string k404 = "404 page not found\n";
// The rows also fix the order of the checks: OPTIONS on "*" is a 404 and not a 405, so the target
// is judged before the method. The port is compared as text, since 0443 is refused although it
// equals 443 as a number. The label becomes part of the test's name, so it must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    OriginHandler, Refusals,
    ::testing::Values(
        RefusalCase{"OtherPort", "GET", "/rest/ping.view", "music.example.com:14533", {}, 404, k404},
        RefusalCase{"OtherName", "GET", "/rest/ping.view", "other.example.com", {}, 404, k404},
        RefusalCase{"NameAsSuffix", "GET", "/rest/ping.view", "xmusic.example.com", {}, 404, k404},
        RefusalCase{"NoHost", "GET", "/rest/ping.view", "", {}, 404, k404},
        RefusalCase{"PortOnly443Written", "GET", "/rest/ping.view", "music.example.com:0443", {}, 404, k404},
        RefusalCase{"AbsoluteForm", "GET", "https://music.example.com/rest/ping.view", "music.example.com", {}, 404, k404},
        RefusalCase{"Asterisk", "OPTIONS", "*", "music.example.com", {}, 404, k404},
        RefusalCase{"PercentEncoded", "GET", "/rest/ping%2Eview", "music.example.com", {}, 404, k404},
        RefusalCase{"PercentEncodedSlash", "GET", "/rest%2Fping.view", "music.example.com", {}, 404, k404},
        RefusalCase{"DotDot", "GET", "/rest/../rest/ping.view", "music.example.com", {}, 404, k404},
        RefusalCase{"NoViewEnding", "GET", "/rest/getAlbum", "music.example.com", {}, 404, k404},
        RefusalCase{"OtherCase", "GET", "/rest/GetAlbum.view", "music.example.com", {}, 404, k404},
        RefusalCase{"NotInTheList", "GET", "/rest/getUsers.view", "music.example.com", {}, 404, k404},
        RefusalCase{"TrailingSlash", "GET", "/rest/ping.view/", "music.example.com", {}, 404, k404},
        RefusalCase{"DoubleSlash", "GET", "//rest/ping.view", "music.example.com", {}, 404, k404},
        RefusalCase{"EditorWithoutEditor", "POST", "/tavlin/v1/track", "music.example.com", {}, 404, k404},
        RefusalCase{"NavidromeApp", "GET", "/app/", "music.example.com", {}, 404, k404},
        RefusalCase{"Delete", "DELETE", "/rest/ping.view", "music.example.com", {}, 405, ""},
        RefusalCase{"Put", "PUT", "/rest/ping.view", "music.example.com", {}, 405, ""},
        RefusalCase{"LowerCaseGet", "get", "/rest/ping.view", "music.example.com", {}, 405, ""},
        RefusalCase{"PostAsJson", "POST", "/rest/scrobble.view", "music.example.com", {{"Content-Type", "application/json"}}, 415, ""},
        RefusalCase{"PostWithoutType", "POST", "/rest/scrobble.view", "music.example.com", {}, 415, ""},
        RefusalCase{"PostBrokenParameter", "POST", "/rest/scrobble.view", "music.example.com",
                    {{"Content-Type", "application/x-www-form-urlencoded; charset"}}, 415, ""},
        RefusalCase{"PostFormLookalike", "POST", "/rest/scrobble.view", "music.example.com",
                    {{"Content-Type", "application/x-www-form-urlencodedx"}}, 415, ""},
        RefusalCase{"Upgrade", "GET", "/rest/ping.view", "music.example.com", {{"Upgrade", "websocket"}}, 400, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Forwarded calls wait for the music server without a thread; only the editor's file work
// needs one.
TEST_F(OriginHandler, AllButTheEditorIsServedOnTheLoop) {
  net::HttpRequest post = get("/rest/scrobble.view");
  post.method = "POST";
  post.headers.add("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_TRUE(loop_.takes(get("/rest/ping.view?u=a&p=b")));
  EXPECT_TRUE(loop_.takes(get("/rest/stream.view?id=1")));
  EXPECT_TRUE(loop_.takes(post));
  EXPECT_TRUE(loop_.takes(get("/tavlin/v1/track"))) << "no editor: the editor's path is a 404";
  testing::TempDir dir;
  // Declared before withEditor, which keeps a pointer to it, so that it is destroyed after it.
  editor::Editor editor(dir.path() + "/library-edit.json");
  OnALoop withEditor(server_, &throttle_, &editor);
  // With an editor present its path leaves the loop whatever the method or host: even this GET and
  // the wrong host below go to the blocking handler, which does the refusing.
  EXPECT_FALSE(withEditor.takes(get("/tavlin/v1/track")));
  EXPECT_FALSE(withEditor.takes(get("/tavlin/v1/track?id=1", "other.example.com"))) << "refused by the editor's handler";
  EXPECT_TRUE(withEditor.takes(get("/rest/ping.view")));
}

TEST_F(OriginHandler, HostsThatNameTheOrigin) {
  for (const std::string host : {"music.example.com", "MUSIC.example.com", "music.example.com:443", "Music.Example.Com:443"}) {
    EXPECT_EQ(serve(get("/rest/ping.view", host)).status, 200) << host;
  }
  // Addresses are checked on the function itself, because the fixture's handler serves one fixed
  // name. The brackets are stripped from the request's host only; the served name is given without
  // them.
  EXPECT_TRUE(hostNames("[2001:4860::8888]", "2001:4860::8888"));
  EXPECT_TRUE(hostNames("[2001:4860::8888]:443", "2001:4860::8888"));
  EXPECT_FALSE(hostNames("[2001:4860::8888]:8443", "2001:4860::8888"));
  EXPECT_TRUE(hostNames("8.8.8.8:443", "8.8.8.8"));
  EXPECT_FALSE(hostNames("8.8.8.8:14533", "8.8.8.8"));
}

TEST_F(OriginHandler, EveryAllowedPathIsForwardedWithItsQueryUnchanged) {
  for (const std::string path :
       {"/rest/ping.view", "/rest/star.view", "/rest/stream.view", "/rest/unstar.view", "/rest/getSong.view",
        "/rest/search3.view", "/rest/getAlbum.view", "/rest/scrobble.view", "/rest/getLyrics.view",
        "/rest/getArtists.view", "/rest/getIndexes.view", "/rest/getCoverArt.view", "/rest/getPlaylist.view",
        "/rest/getStarred2.view", "/rest/getPlaylists.view", "/rest/getAlbumList2.view", "/rest/getScanStatus.view",
        "/rest/getArtistInfo2.view", "/rest/updatePlaylist.view", "/rest/createPlaylist.view",
        "/rest/deletePlaylist.view", "/rest/getMusicFolders.view", "/rest/getSimilarSongs2.view",
        "/rest/getLyricsBySongId.view", "/rest/getMusicDirectory.view", "/rest/getOpenSubsonicExtensions.view"}) {
    // Without the reset, a path that is not forwarded would pass on the request left by the path
    // before it.
    server_.asked.reset();
    const std::string query = "?id=al-1&u=ann&t=26719a1196d2a940705a59634eb18eab&s=c19b2d&f=json&v=1.16.1&c=phone";
    EXPECT_EQ(serve(get(path + query)).status, 200) << path;
    ASSERT_TRUE(server_.asked) << path;
    // The query must arrive byte for byte, as the login parameters travel in it.
    EXPECT_EQ(server_.asked->target, path + query);
    EXPECT_EQ(server_.asked->method, "GET");
  }
  EXPECT_FALSE(allowedPath("/rest/getUsers.view"));
}

TEST_F(OriginHandler, TheMusicServerSeesOnlyTheSixConditionalAndRangeFields) {
  // Mixes the six permitted fields with others. The lower-case "range" must come out as "Range",
  // showing that names are matched in any case and written in one spelling. If-None-Match is sent
  // twice and both values must survive in order, which makes seven entries of six fields.
  // Content-Type is dropped here because the request is a GET.
  net::HttpRequest request = get("/rest/stream.view?id=1");
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"Cookie", "session=secret"},      {"Authorization", "Basic YWRtaW46YWRtaW4="},
           {"User-Agent", "phone/1.0"},       {"X-Forwarded-For", "203.0.113.9"},
           {"Forwarded", "for=203.0.113.9"},  {"range", "bytes=0-99"},
           {"If-None-Match", "\"a\""},        {"If-None-Match", "\"b\""},
           {"If-Match", "\"c\""},             {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"},
           {"If-Unmodified-Since", "Sun, 02 Jan 2000 00:00:00 GMT"}, {"If-Range", "\"d\""},
           {"Accept-Encoding", "gzip"},       {"Content-Type", "application/x-www-form-urlencoded"}}) {
    request.headers.add(n, v);
  }
  ASSERT_EQ(serve(std::move(request)).status, 200);
  ASSERT_TRUE(server_.asked);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Range", "bytes=0-99"},
      {"If-None-Match", "\"a\""},
      {"If-None-Match", "\"b\""},
      {"If-Match", "\"c\""},
      {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"},
      {"If-Unmodified-Since", "Sun, 02 Jan 2000 00:00:00 GMT"},
      {"If-Range", "\"d\""}};
  EXPECT_EQ(server_.asked->headers.all(), expected);
  EXPECT_TRUE(server_.asked->body.empty());
}

TEST_F(OriginHandler, AFormPostIsForwardedWithItsBodyAndOnlyTheFormType) {
  net::HttpRequest request = get("/rest/scrobble.view");
  request.method = "POST";
  // Odd letter case, a space before the semicolon and a quoted parameter are all valid and must be
  // accepted. The music server is sent the plain form type instead of this text, so the charset
  // does not reach it.
  request.headers.add("Content-Type", "Application/X-WWW-Form-URLEncoded ; charset=\"utf-8\"");
  request.body = "id=1&u=ann&t=x&s=y&v=1.16.1&c=phone";
  ASSERT_EQ(serve(std::move(request)).status, 200);
  ASSERT_TRUE(server_.asked);
  EXPECT_EQ(server_.asked->method, "POST");
  EXPECT_EQ(server_.asked->body, "id=1&u=ann&t=x&s=y&v=1.16.1&c=phone");
  EXPECT_EQ(server_.asked->headers.all(),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/x-www-form-urlencoded"}}));
}

TEST_F(OriginHandler, TheAnswerStreamsWithoutFieldsThatRedirectOrTrack) {
  server_.headers.add("Content-Type", "audio/mpeg");
  server_.headers.add("Set-Cookie", "a=1");
  // The same field in another letter case and a second time: removal must cover every occurrence,
  // not just the first exact match.
  server_.headers.add("set-cookie", "b=2");
  server_.headers.add("Location", "https://elsewhere.example/");
  server_.headers.add("Refresh", "0; url=https://elsewhere.example/");
  server_.headers.add("Alt-Svc", "h3=\":443\"");
  server_.headers.add("Link", "<https://elsewhere.example/>; rel=preload");
  server_.headers.add("ETag", "\"v1\"");
  server_.status = 206;
  const RecordedAnswer answer = serve(get("/rest/stream.view?id=1"));
  // The status and fields come through head here, and completed would be true only for an answer
  // handed over whole.
  EXPECT_FALSE(answer.completed) << "streamed, not buffered";
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.bytes, "hello phone");
  EXPECT_EQ(answer.headers.all(),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "audio/mpeg"}, {"ETag", "\"v1\""}}));
}

TEST_F(OriginHandler, AnswersTheMusicServerMayNotGive) {
  struct Case {
    int status;
    bool unreachable;
    int expected;
  };
  // Redirects and 101 become a 502, including 399, the last of the 3xx range. 304 is the
  // exception, as the conditional fields that are forwarded can lead to it. Errors such as 404 and
  // 500 pass through with their own status.
  for (const Case c : {Case{302, false, 502}, Case{301, false, 502}, Case{307, false, 502}, Case{399, false, 502},
                       Case{101, false, 502}, Case{304, false, 304}, Case{404, false, 404}, Case{500, false, 500},
                       Case{200, true, 502}}) {
    server_.status = c.status;
    server_.unreachable = c.unreachable;
    const RecordedAnswer answer = serve(get("/rest/getAlbum.view?id=1"));
    EXPECT_EQ(answer.status, c.expected) << c.status;
    if (c.expected == 502) {
      EXPECT_EQ(answer.bytes, "Local music server unavailable\n");
      // The replacement is written as one whole answer, so nothing of the music server's own
      // answer precedes it.
      EXPECT_TRUE(answer.completed);
    }
  }
}

TEST_F(OriginHandler, ABodyOverTheLimitFailsAsTheForwardingWould) {
  net::HttpRequest request = get("/rest/createPlaylist.view");
  request.method = "POST";
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  // The body is exactly as long as the limit, so its size alone does not show that anything is
  // missing; the flag set below does. The call must fail without sending the shortened form on.
  request.body = std::string(kMaxRequestBody, 'a');
  request.bodyTooLarge = true;
  const RecordedAnswer answer = serve(std::move(request));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.bytes, "Local music server unavailable\n");
  EXPECT_FALSE(server_.asked);
}

TEST_F(OriginHandler, ABreakMidAnswerIsACutNotAnEnd) {
  server_.failAfterPieces = true;
  const RecordedAnswer answer = serve(get("/rest/stream.view?id=1"));
  // The 200 and both pieces were already out when the connection broke, so the status can no
  // longer change. The abort is what lets the phone tell a cut song from a complete one.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.bytes, "hello phone");
  EXPECT_TRUE(answer.aborted);
}

TEST_F(OriginHandler, APhoneThatHangsUpStopsTheTransfer) {
  server_.pieces = {"a", "b", "c"};
  RecordedAnswer answer;
  // Set before serving, which is why this test calls the loop directly: the fixture's serve makes
  // its own answer with the client present.
  answer.clientGone = true;
  net::HttpRequest request = get("/rest/stream.view?id=1");
  loop_.serve(request, answer);
  EXPECT_TRUE(answer.bytes.empty());
  EXPECT_TRUE(answer.aborted);
}

// Failed logins: the music server's answers reporting Subsonic error 40, counted per address.
const std::string kWrongLogin =
    R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"navidrome","serverVersion":"0.53.3",)"
    R"("openSubsonic":true,"error":{"code":40,"message":"Wrong username or password"}}})";
const std::string kWrongLoginXml =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    "\n"
    R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="failed" version="1.16.1" type="navidrome" )"
    R"(serverVersion="0.53.3" openSubsonic="true"><error code="40" message="Wrong username or password"></error>)"
    R"(</subsonic-response>)";
const std::string kPong = R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome"}})";
const std::string kBruteForcer = "203.0.113.66";

class LoginThrottling : public OriginHandler {
 protected:
  // Replaces the server's whole answer. Clearing the headers first keeps the type and length of
  // the previous script from piling up. withLength off leaves out Content-Length, so the handler
  // cannot know the size until the answer ends.
  void answerWith(const std::string& type, std::vector<std::string> pieces, bool withLength = true) {
    server_.headers = {};
    server_.headers.add("Content-Type", type);
    size_t length = 0;
    // Summed before the pieces are moved into the server below.
    for (const auto& p : pieces) length += p.size();
    if (withLength) server_.headers.add("Content-Length", std::to_string(length));
    server_.pieces = std::move(pieces);
  }
  // One login attempt. The query is the same each time, so whether it counts as a failure depends
  // only on what the server is scripted to answer.
  RecordedAnswer attempt(const std::string& peer = kBruteForcer, const std::string& path = "/rest/ping.view") {
    return serve(get(path + "?u=admin&p=guess&v=1.16.1&c=x"), peer);
  }
};

TEST_F(LoginThrottling, TenFailuresTurnTheAddressAwayWithoutReachingTheMusicServer) {
  answerWith("application/json", {kWrongLogin});
  for (int i = 0; i < 10; ++i) {
    const RecordedAnswer answer = attempt();
    EXPECT_EQ(answer.status, 200) << i;
    EXPECT_EQ(answer.bytes, kWrongLogin) << "the failure itself goes out unchanged";
    // The ten failures land at 0, 10, up to 90 s, and the clock stands at 100 s when the loop
    // ends.
    clock_.advance(std::chrono::seconds(10));
  }
  ASSERT_EQ(server_.calls, 10);
  clock_.advance(std::chrono::seconds(5));  // the tenth failure came at 90 s; it is 105 s now
  // The refusal covers streaming as well as ping. Both wait times are 600 - 105 = 495 s.
  for (const std::string path : {"/rest/ping.view", "/rest/stream.view"}) {
    const RecordedAnswer refused = attempt(kBruteForcer, path);
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.headers.get("Retry-After"), "495") << "until the first failure, at 0 s, is ten minutes old";
    EXPECT_EQ(refused.bytes, "Too many failed logins\n");
    EXPECT_TRUE(refused.completed);
  }
  EXPECT_EQ(server_.calls, 10) << "nothing of a turned-away address reaches the music server";
  net::HttpRequest guess = get("/rest/ping.view?u=admin&p=guess");
  guess.peerAddress = kBruteForcer;
  EXPECT_TRUE(loop_.takes(guess)) << "a turned-away address is answered on the server's loop";

  answerWith("audio/mpeg", {"song"});
  EXPECT_EQ(attempt("203.0.113.67", "/rest/stream.view").bytes, "song") << "another address streams";
  EXPECT_EQ(attempt("203.0.113.66", "/tavlin/v1/track").status, 404) << "only Subsonic calls are turned away";

  // Now at 599 s, so one second is left of the ten minutes.
  clock_.advance(std::chrono::seconds(494));
  EXPECT_EQ(attempt().headers.get("Retry-After"), "1");
  clock_.advance(std::chrono::seconds(1));
  // At 600 s the failure from 0 s has dropped out and nine remain, one below the limit. The
  // refused attempts in between were not counted, or the address would still be turned away.
  EXPECT_EQ(attempt().bytes, "song") << "the first failure has left the window";
}

TEST_F(LoginThrottling, ASuccessDoesNotResetTheCount) {
  answerWith("application/json", {kWrongLogin});
  // Nine failures, one short of the limit. The success that follows must leave them standing, so
  // that the next failure is the tenth; it still goes out with 200, and only the attempt after it
  // is refused.
  for (int i = 0; i < 9; ++i) attempt();
  answerWith("application/json", {kPong});
  EXPECT_EQ(attempt().status, 200);
  answerWith("application/json", {kWrongLogin});
  EXPECT_EQ(attempt().status, 200);
  EXPECT_EQ(attempt().status, 429);
}

// What is and is not a failed login, in each format the phone may ask for and however it is framed.
TEST_F(LoginThrottling, FailuresAreReadInEveryFormat) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::string> pieces;
    bool withLength;
    bool counted;
  };
  // 102400 characters before the envelope, so the failure has to be found at the far end of an
  // answer much too long to be held back.
  const std::string longCallback(100 * 1024, 'c');
  const std::string wrongLoginCode41 = R"({"subsonic-response":{"status":"failed","error":{"code":41}}})";
  const std::string notFound = R"({"subsonic-response":{"status":"failed","error":{"code":70}}})";
  // The envelope counts only with error code 40 and a JSON, XML or JavaScript type: codes 41 and
  // 70 do not count, nor does the same text sent as audio or plain text. The split rows cut the
  // envelope in the middle, so it must be recognised across pieces.
  const std::vector<Case> cases = {
      {"Json", "application/json", {kWrongLogin}, true, true},
      {"JsonWithCharset", "Application/JSON; charset=utf-8", {kWrongLogin}, true, true},
      {"JsonInPiecesWithoutLength", "application/json", {kWrongLogin.substr(0, 7), kWrongLogin.substr(7, 50), kWrongLogin.substr(57)}, false, true},
      {"Xml", "application/xml", {kWrongLoginXml}, true, true},
      {"TextXml", "text/xml; charset=utf-8", {kWrongLoginXml}, true, true},
      {"Jsonp", "application/javascript", {"cb(" + kWrongLogin + ")"}, true, true},
      {"JsonpWithALongCallback", "application/javascript",
       {longCallback.substr(0, 40000), longCallback.substr(40000) + "(" + kWrongLogin.substr(0, 30), kWrongLogin.substr(30) + ")"}, false, true},
      {"JsonpWithALongCallbackAndLength", "application/javascript", {longCallback + "(" + kWrongLogin + ")"}, true, true},
      {"JsonKeysInCapitals", "application/json", {R"({"Subsonic-Response":{"Status":"failed","ERROR":{"Code":40}}})"}, true, true},
      {"Success", "application/json", {kPong}, true, false},
      {"OtherError", "application/json", {notFound}, true, false},
      {"OtherAuthenticationError", "application/json", {wrongLoginCode41}, true, false},
      {"EnvelopeInASong", "audio/mpeg", {kWrongLogin}, true, false},
      {"EnvelopeAsText", "text/plain", {kWrongLogin}, true, false},
      {"NoType", "", {kWrongLogin}, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string peer = "203.0.113." + std::to_string(i + 1);
    answerWith(c.type, c.pieces, c.withLength);
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    for (int n = 0; n < 10; ++n) {
      const RecordedAnswer answer = attempt(peer);
      EXPECT_EQ(answer.status, 200) << c.name;
      // Reading the answer for a failure must not alter it, however it was cut into pieces.
      EXPECT_EQ(answer.bytes, whole) << c.name;
    }
    // The eleventh attempt shows the count: the clock has not moved, so ten counted failures are
    // all still in the window.
    EXPECT_EQ(attempt(peer).status, c.counted ? 429 : 200) << c.name;
  }
}

// Many guesses sent at once are answered after the tenth failure is counted: none of those
// answers may go out, or a client could guess as many times as it can send at once.
TEST_F(LoginThrottling, AnswersThatComeAfterTheTenthFailureAreRefused) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::string> pieces;
    bool withLength;
  };
  for (const Case& c : std::vector<Case>{
           {"HeldSuccess", "application/json", {kPong}, true},
           {"HeldWithoutLength", "application/json", {kPong}, false},
           {"Song", "audio/mpeg", {"song"}, true},
           {"LongJsonp", "application/javascript", {std::string(8000, 'c') + "(" + kPong + ")"}, false},
       }) {
    // A new throttle for each case. With a shared one, the failures of the first case would refuse
    // the later requests before they reach the server, and the late check would go untested.
    LoginThrottle throttle(clock_);
    OnALoop handler(server_, &throttle);
    answerWith(c.type, c.pieces, c.withLength);
    // Runs after the request was let through and before its answer starts, standing in for ten
    // other guesses that are answered in the meantime.
    server_.beforeHead = [&] {
      for (int i = 0; i < 10; ++i) throttle.settle(kBruteForcer, true);
    };
    RecordedAnswer answer;
    net::HttpRequest request = get("/rest/ping.view?u=admin&p=right");
    request.peerAddress = kBruteForcer;
    handler.serve(request, answer);
    EXPECT_EQ(answer.status, 429) << c.name;
    EXPECT_EQ(answer.bytes, "Too many failed logins\n") << c.name;
    // A 429 without an abort is possible only because no part of the server's head or body had
    // gone out when the address was found over the limit.
    EXPECT_FALSE(answer.aborted) << c.name;
  }
  // The hook holds a reference to a throttle that ended with its loop pass, so it must not stay on
  // the server.
  server_.beforeHead = nullptr;
}

// Songs go out as they come; an answer that could hold an envelope is held back only while it
// is no longer than one.
TEST_F(LoginThrottling, OnlySmallAnswersAreHeldBack) {
  struct Case {
    const char* name;
    std::string type;
    bool withLength;
    size_t firstStreamed;  // the first piece handed to the client as it comes
  };
  // With firstStreamed 4, the pieces 0 to 3 (4000 bytes) are held and piece 4 brings the total to
  // 5000, which releases everything at once. A stated length of 10000 shows from the start that
  // the answer is too long, so it streams from piece 0, as audio does with or without a length.
  for (const Case& c : {Case{"Song", "audio/mpeg", false, 0}, Case{"SongOfAType", "audio/flac", true, 0},
                        Case{"LongJsonWithoutLength", "application/json", false, 4},
                        Case{"LongJsonWithLength", "application/json", true, 0},
                        Case{"LongJsonpWithoutLength", "application/javascript", false, 4}}) {
    answerWith(c.type, std::vector<std::string>(10, std::string(1000, 'x')), c.withLength);
    RecordedAnswer answer;
    server_.beforePiece = [&](size_t piece) {
      // What must have gone out before this piece: nothing up to and including firstStreamed, then
      // all earlier pieces. For 4 that is 0 before piece 4 and 5000 before piece 5.
      const size_t expected = piece > c.firstStreamed ? piece * 1000 : 0;
      EXPECT_EQ(answer.bytes.size(), expected) << c.name << " before piece " << piece;
    };
    net::HttpRequest request = get("/rest/getAlbumList2.view?u=a&t=b&s=c");
    request.peerAddress = kBruteForcer;
    loop_.serve(request, answer);
    // Held bytes are delayed, not lost: all ten pieces of 1000 arrive in the end.
    EXPECT_EQ(answer.bytes.size(), 10000u) << c.name;
  }
  server_.beforePiece = nullptr;
}

TEST_F(LoginThrottling, AHeldAnswerThatBreaksOffIsUnavailableAndNotCounted) {
  answerWith("application/json", {kWrongLogin}, false);
  server_.failAfterPieces = true;
  // Twelve attempts go past the limit of ten, so a 429 would appear if these were counted. Each
  // has the full failure text in its pieces, yet the call ends in an error. As the head was still
  // held back, a clean 502 can replace it where a streamed answer would have to be cut.
  for (int i = 0; i < 12; ++i) {
    const RecordedAnswer answer = attempt();
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.bytes, "Local music server unavailable\n");
  }
}

}  // namespace
}  // namespace tavlin::origin
