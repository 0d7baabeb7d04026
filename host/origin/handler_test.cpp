#include "origin/handler.h"

#include <gtest/gtest.h>

namespace tavlin::origin {
namespace {

// A music server that answers with a scripted head and body pieces, and remembers the request.
class ScriptedServer final : public net::Transport {
 public:
  int status = 200;
  net::Headers headers;
  std::vector<std::string> pieces = {"hello ", "phone"};
  bool failAfterPieces = false;  // the connection breaks after the pieces
  bool unreachable = false;
  std::optional<net::ClientRequest> asked;

  Result<net::ClientResponse> RoundTrip(const Context&, const net::ClientRequest& request,
                                        const net::ResponseReader& reader) override {
    asked = request;
    if (unreachable) return fail(newError("connection refused"));
    if (reader.onHead && !reader.onHead(status, headers)) return fail(newError("refused answer"));
    for (const auto& p : pieces) {
      if (!reader.onBody(p)) return fail(newError("reader stopped"));
    }
    if (failAfterPieces) return fail(newError("connection reset"));
    net::ClientResponse r;
    r.status = status;
    r.headers = headers;
    return r;
  }
};

// What a handler wrote, as the client would see it.
struct RecordedAnswer final : net::ResponseWriter {
  int status = 0;
  net::Headers headers;
  std::string bytes;
  bool completed = false, aborted = false;
  bool clientGone = false;  // body() reports the client gone

  bool head(int s, net::Headers h) override {
    status = s;
    headers = std::move(h);
    return true;
  }
  bool body(std::string_view bytes) override {
    if (clientGone) return false;
    this->bytes += bytes;
    return true;
  }
  void complete(net::HttpResponse r) override {
    status = r.status;
    headers = r.headers;
    bytes = r.body;
    completed = true;
  }
  void abort() override { aborted = true; }
};

net::HttpRequest get(std::string target, std::string host = "music.example.com") {
  net::HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers.add("Host", std::move(host));
  return r;
}

class OriginHandler : public testing::Test {
 protected:
  RecordedAnswer serve(net::HttpRequest request) {
    RecordedAnswer answer;
    auto handler = originHandler("music.example.com", {.origin = "http://127.0.0.1:4533", .transport = &server_}, nullptr);
    handler(request, answer);
    return answer;
  }
  ScriptedServer server_;
};

struct RefusalCase {
  const char* label;
  std::string method, target, host;
  std::vector<std::pair<std::string, std::string>> fields;
  int status;
  std::string body;
};

class Refusals : public OriginHandler, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NothingReachesTheMusicServer) {
  const RefusalCase& c = GetParam();
  net::HttpRequest request = get(c.target, c.host);
  request.method = c.method;
  for (const auto& [n, v] : c.fields) request.headers.add(n, v);
  const RecordedAnswer answer = serve(std::move(request));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.bytes, c.body);
  EXPECT_FALSE(server_.asked) << "forwarded: " << server_.asked->url;
  if (c.status == 405) {
    EXPECT_EQ(answer.headers.get("Allow"), "GET, HEAD, POST");
  }
}

const std::string k404 = "404 page not found\n";
INSTANTIATE_TEST_SUITE_P(
    OriginHandler, Refusals,
    testing::Values(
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

TEST_F(OriginHandler, HostsThatNameTheOrigin) {
  for (const std::string host : {"music.example.com", "MUSIC.example.com", "music.example.com:443", "Music.Example.Com:443"}) {
    EXPECT_EQ(serve(get("/rest/ping.view", host)).status, 200) << host;
  }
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
    server_.asked.reset();
    const std::string query = "?id=al-1&u=ann&t=26719a1196d2a940705a59634eb18eab&s=c19b2d&f=json&v=1.16.1&c=phone";
    EXPECT_EQ(serve(get(path + query)).status, 200) << path;
    ASSERT_TRUE(server_.asked) << path;
    EXPECT_EQ(server_.asked->url, "http://127.0.0.1:4533" + path + query);
    EXPECT_EQ(server_.asked->method, "GET");
  }
  EXPECT_FALSE(allowedPath("/rest/getUsers.view"));
}

TEST_F(OriginHandler, TheMusicServerSeesOnlyTheSixConditionalAndRangeFields) {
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
  server_.headers.add("set-cookie", "b=2");
  server_.headers.add("Location", "https://elsewhere.example/");
  server_.headers.add("Refresh", "0; url=https://elsewhere.example/");
  server_.headers.add("Alt-Svc", "h3=\":443\"");
  server_.headers.add("Link", "<https://elsewhere.example/>; rel=preload");
  server_.headers.add("ETag", "\"v1\"");
  server_.status = 206;
  const RecordedAnswer answer = serve(get("/rest/stream.view?id=1"));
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
  for (const Case c : {Case{302, false, 502}, Case{301, false, 502}, Case{307, false, 502}, Case{399, false, 502},
                       Case{101, false, 502}, Case{304, false, 304}, Case{404, false, 404}, Case{500, false, 500},
                       Case{200, true, 502}}) {
    server_.status = c.status;
    server_.unreachable = c.unreachable;
    const RecordedAnswer answer = serve(get("/rest/getAlbum.view?id=1"));
    EXPECT_EQ(answer.status, c.expected) << c.status;
    if (c.expected == 502) {
      EXPECT_EQ(answer.bytes, "Local music server unavailable\n");
      EXPECT_TRUE(answer.completed);
    }
  }
}

TEST_F(OriginHandler, ABodyOverTheLimitFailsAsTheForwardingWould) {
  net::HttpRequest request = get("/rest/createPlaylist.view");
  request.method = "POST";
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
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
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.bytes, "hello phone");
  EXPECT_TRUE(answer.aborted);
}

TEST_F(OriginHandler, APhoneThatHangsUpStopsTheTransfer) {
  server_.pieces = {"a", "b", "c"};
  RecordedAnswer answer;
  answer.clientGone = true;
  auto handler = originHandler("music.example.com", {.origin = "http://127.0.0.1:4533", .transport = &server_}, nullptr);
  net::HttpRequest request = get("/rest/stream.view?id=1");
  handler(request, answer);
  EXPECT_TRUE(answer.bytes.empty());
  EXPECT_TRUE(answer.aborted);
}

}  // namespace
}  // namespace tavlin::origin
