/*
 * Runs NavidromeClient against real loopback sockets and checks both the bytes a ping sends and
 * the ConnectionError that comes back. FakeNavidrome gives whole answers through the HTTP server
 * and a handler, while StallingServer and SelfSignedServer work on raw sockets for exchanges that
 * must stall, trickle or fail in the TLS handshake. Each of these helpers takes a free port in its
 * constructor, serves on its own thread and joins it in its destructor, so an endpoint answers
 * only while its server object lives. Handlers write to a test's locals from the server thread, so
 * those locals are declared before the server and outlive it.
 */
#include "navidrome_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/event.h"
#include "base/url_text.h"
#include "connection_error.h"
#include "net/http_server.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace tavlin::connect {
namespace {

using namespace std::chrono_literals;
using CE = ConnectionError;

// A loopback HTTP server whose one route answers as the test decides.
class FakeNavidrome {
 public:
  // The socket listens before the thread starts, so a check made right after construction waits in
  // the backlog instead of being refused. The port is stored in the constructor body, after the
  // member initialiser has set port_ to 0.
  explicit FakeNavidrome(net::HttpHandler handler) : server_({}, std::move(handler)) {
    const int fd = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this, fd] { server_.serve(fd); });
  }
  ~FakeNavidrome() {
    // close() has to come before join(): the thread sits in serve(), and join() waits for it to
    // return. Destroying a std::thread that was not joined would end the whole test program.
    server_.close();
    thread_.join();
  }
  NavidromeEndpoint endpoint(const std::string& base = "") const {
    return NavidromeEndpoint::make("http://127.0.0.1:" + std::to_string(port_) + base, false).value();
  }

 private:
  net::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

net::HttpResponse json(int status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Splits at each '&', then at the first '=' of a pair, and decodes only the value. A repeated key
// keeps its last value, a value that cannot be decoded becomes "?", and an empty body gives one
// entry with an empty key. A pair without '=' is stored under its own text, since npos + 1 is 0
// and the value is then the whole pair.
std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= body.size()) {
    const size_t amp = body.find('&', start);
    const std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = percentDecode(pair.substr(eq + 1)).value_or("?");
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Computes the expected token apart from the client's own code. The high half of each byte comes
// first, so 0x3a is written "3a" and the 16 bytes of an MD5 give 32 lower-case digits.
std::string md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// The spaces around the username, the umlaut and the '&' and '=' in the password are there to
// break careless trimming or encoding. The handler copies the request into seen, which is read
// only after check() has returned.
TEST(NavidromeClient, SendsTokenAuthenticationAsAFormAndReadsTheVersion) {
  net::HttpRequest seen;
  FakeNavidrome server([&](const net::HttpRequest& r) {
    seen = r;
    return json(200, R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome","serverVersion":"0.65.0"}})");
  });
  auto result = NavidromeClient().check(Context::background(), server.endpoint("/music/"), " ich bin ", "pässword&=");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (NavidromeServer{"Navidrome", "0.65.0"}));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/music/rest/ping.view");
  EXPECT_EQ(seen.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.headers.get("Accept"), "application/json");
  EXPECT_FALSE(seen.headers.has("Cookie"));
  // field order and encoding
  EXPECT_TRUE(seen.body.starts_with("u=%20ich%20bin%20&s=")) << seen.body;
  // The salt and the token differ from run to run, so the fixed text is compared in two parts,
  // before and after them.
  EXPECT_NE(seen.body.find("&v=1.16.1&c=TavlinConnect&f=json"), std::string::npos) << seen.body;
  const auto fields = formFields(seen.body);
  EXPECT_EQ(fields.at("u"), " ich bin ");
  // The token is recomputed from the salt the server received, as a server holding the password
  // would do it.
  ASSERT_EQ(fields.at("s").size(), 32u);
  EXPECT_EQ(fields.at("t"), md5Hex("pässword&=" + fields.at("s")));
  // The search uses the percent-encoded spelling because "ä" in a form body is written %C3%A4;
  // looking for the plain spelling would prove nothing.
  EXPECT_EQ(seen.body.find("p%C3%A4ssword"), std::string::npos);  // the password itself never travels
}

// pingRequest() only builds the request, so the example host is never contacted. With equal
// credentials a repeated salt would also repeat the token.
TEST(NavidromeClient, EachCheckUsesAFreshSalt) {
  auto endpoint = NavidromeEndpoint::make("https://music.example.com", false).value();
  auto a = NavidromeClient::pingRequest(endpoint, "u", "p");
  auto b = NavidromeClient::pingRequest(endpoint, "u", "p");
  EXPECT_NE(formFields(a->body).at("s"), formFields(b->body).at("s"));
}

// A username of spaces alone counts as missing, although spaces around a real name are sent
// unchanged. The counter is compared after the loop, so one stray request from any of the three
// pairs fails the test.
TEST(NavidromeClient, MissingCredentialsSendNothing) {
  int calls = 0;
  FakeNavidrome server([&](const net::HttpRequest&) {
    ++calls;
    return json(200, "{}");
  });
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{{"   ", "pw"}, {"u", ""}, {"", "pw"}}) {
    auto r = NavidromeClient().check(Context::background(), server.endpoint(), user, password);
    ASSERT_FALSE(r);
    EXPECT_EQ(connectionError(r.error()), CE::missingCredentials);
  }
  EXPECT_EQ(calls, 0);
}

// One row of the answer table. The name becomes part of the generated test's name, so it must be
// unique in the table and made of letters, digits and underscores.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  // Empty means that the check must succeed.
  std::optional<ConnectionError> error;
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, MapToOneCase) {
  const AnswerCase& c = GetParam();
  // Atomic because the handler counts on the server thread. The Location of each 3xx answer leads
  // back to this same server, so a client that followed it would be seen here.
  std::atomic<int> redirected = 0;
  FakeNavidrome server([&](const net::HttpRequest& r) {
    if (r.target == "/elsewhere") ++redirected;
    net::HttpResponse answer = json(c.status, c.body);
    if (c.status >= 300 && c.status < 400) answer.headers.set("Location", "/elsewhere");
    return answer;
  });
  auto result = NavidromeClient().check(Context::background(), server.endpoint(), "user", "password");
  EXPECT_EQ(redirected, 0) << "a redirect was followed";
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(connectionError(result.error()), c.error) << result.error().message();
  } else {
    EXPECT_TRUE(result) << result.error().message();
  }
}

// Carries no serverVersion, so the rows that expect success with it also show that the version is
// optional.
const std::string kOk = R"({"subsonic-response":{"status":"ok","type":"navidrome"}})";
// Puts the spaces before the last brace, where JSON allows them, so only the length changes. The
// bare body has 56 bytes, so padded(65536) inserts 65480 spaces. The size must be at least 56, or
// the unsigned subtraction wraps around.
std::string padded(size_t size) {
  std::string body = R"({"subsonic-response":{"status":"ok","type":"navidrome"}})";
  body.insert(body.size() - 1, std::string(size - body.size(), ' '));
  return body;
}

// The redirect rows carry the good body kOk, so they pass only if the status is judged before the
// body. A missing status field is an invalid response, but a missing type is an incompatible
// server, since other Subsonic servers may omit it. The two huge codes are 2^32 + 40 and 2^64 +
// 40: cut to 32 or 64 bits, both would become 40, the wrong-password code. The last rows sit on
// each side of the cap, 65536 bytes accepted and 65537 refused.
INSTANTIATE_TEST_SUITE_P(
    Server, Answers,
    ::testing::Values(
        AnswerCase{"ok", 200, kOk, {}},
        AnswerCase{"type_in_capitals", 200, R"({"subsonic-response":{"status":"ok","type":"NAVIDROME"}})", {}},
        AnswerCase{"moved_permanently", 301, kOk, CE::redirect}, AnswerCase{"permanent_redirect", 308, kOk, CE::redirect},
        AnswerCase{"found", 302, kOk, CE::redirect}, AnswerCase{"temporary_redirect", 307, kOk, CE::redirect},
        AnswerCase{"unauthorized", 401, "", CE::authenticationFailed},
        AnswerCase{"forbidden", 403, "", CE::authenticationFailed}, AnswerCase{"not_found", 404, "", CE::invalidResponse},
        AnswerCase{"teapot", 418, "", CE::rejected}, AnswerCase{"server_error", 500, "", CE::rejected},
        AnswerCase{"html_page", 200, "<html><body>hello</body></html>", CE::invalidResponse},
        AnswerCase{"not_utf8", 200, "{\"subsonic-response\":{\"status\":\"ok\",\"type\":\"navi\xff\"}}", CE::invalidResponse},
        AnswerCase{"truncated_json", 200, R"({"subsonic-response":{"status":"ok")", CE::invalidResponse},
        AnswerCase{"no_envelope", 200, R"({"other":{}})", CE::invalidResponse},
        AnswerCase{"envelope_key_case_matters", 200, R"({"Subsonic-Response":{"status":"ok","type":"navidrome"}})",
                   CE::invalidResponse},
        AnswerCase{"no_status", 200, R"({"subsonic-response":{"type":"navidrome"}})", CE::invalidResponse},
        AnswerCase{"status_case_matters", 200, R"({"subsonic-response":{"status":"OK","type":"navidrome"}})",
                   CE::invalidResponse},
        AnswerCase{"ok_without_type", 200, R"({"subsonic-response":{"status":"ok"}})", CE::incompatibleServer},
        AnswerCase{"other_server", 200, R"({"subsonic-response":{"status":"ok","type":"gonic"}})", CE::incompatibleServer},
        AnswerCase{"failed_40", 200, R"({"subsonic-response":{"status":"failed","error":{"code":40}}})",
                   CE::authenticationFailed},
        AnswerCase{"failed_44", 200, R"({"subsonic-response":{"status":"failed","error":{"code":44}}})",
                   CE::authenticationFailed},
        AnswerCase{"failed_50", 200, R"({"subsonic-response":{"status":"failed","error":{"code":50}}})", CE::rejected},
        // A code beyond int is not a wrong password that wrapped around.
        AnswerCase{"failed_2_pow_32_plus_40", 200,
                   R"({"subsonic-response":{"status":"failed","error":{"code":4294967336}}})", CE::rejected},
        // Beyond 64 bits it is no integer at all, like a code written as text.
        AnswerCase{"failed_beyond_64_bits", 200,
                   R"({"subsonic-response":{"status":"failed","error":{"code":18446744073709551656}}})",
                   CE::invalidResponse},
        AnswerCase{"failed_without_error", 200, R"({"subsonic-response":{"status":"failed"}})", CE::rejected},
        AnswerCase{"code_not_a_number", 200, R"({"subsonic-response":{"status":"failed","error":{"code":"40"}}})",
                   CE::invalidResponse},
        AnswerCase{"trailing_json", 200, kOk + "{}", CE::invalidResponse},
        AnswerCase{"exactly_65536_bytes", 200, padded(65536), {}},
        AnswerCase{"one_byte_more", 200, padded(65537), CE::invalidResponse}),
    [](const auto& info) { return info.param.name; });

// Taking a free port and closing it at once gives a number on which nothing listens, so the
// connection is refused straight away and no time limit plays a part.
TEST(NavidromeClient, ClosedPortIsUnreachable) {
  int port = 0;
  ::close(tavlin::testing::listenOnFreePort(port));
  auto endpoint = NavidromeEndpoint::make("http://127.0.0.1:" + std::to_string(port), false).value();
  auto r = NavidromeClient().check(Context::background(), endpoint, "u", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(connectionError(r.error()), CE::unreachable);
}

// The kernel completes the connection from the backlog though nothing calls accept(), so the
// client connects, sends its ping and then waits for an answer.
TEST(NavidromeClient, SilentServerTimesOut) {
  int port = 0;
  const int fd = tavlin::testing::listenOnFreePort(port);  // accepts (backlog) and never answers
  auto endpoint = NavidromeEndpoint::make("http://127.0.0.1:" + std::to_string(port), false).value();
  net::ClientOptions options = NavidromeClient::directConfiguration();
  // Shortens only the total limit. With the usual settings this test would wait 10 s for the idle
  // limit.
  options.timeout = 300ms;
  auto r = NavidromeClient(options).check(Context::background(), endpoint, "u", "p");
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(connectionError(r.error()), CE::timedOut);
}

// A server that sends a head and then nothing more, holding the connection open; or, with
// `trickle`, one more header line at that interval, so that the head never ends but the
// connection is never idle.
class StallingServer {
 public:
  // A trickle of 0 selects the silent mode, in which nothing follows the head.
  explicit StallingServer(std::string head, std::chrono::milliseconds trickle = 0ms)
      : head_(std::move(head)), trickle_(trickle) {
    listen_ = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this] {
      // Takes one connection and no more, so a test needs a new StallingServer for each check.
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      // Searches all the text read so far, because the blank line that ends the request head may
      // be split over two reads. The form body after it may stay unread.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The client may hang up while a long answer is still being written. MSG_NOSIGNAL turns that
      // into a failed send instead of a SIGPIPE that would kill the test program.
      [[maybe_unused]] ssize_t sent = ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
      if (trickle_.count() == 0) {
        done_.wait(Context::background());
      } else {
        static constexpr std::string_view kLine = "X-Still-Here: yes\r\n";
        // Each turn waits for done_ under a new deadline of one interval. If the interval passes
        // first, another header line goes out; if done_ fires, the loop ends without waiting out
        // the rest.
        while (!done_.wait(withTimeout(Context::background(), trickle_).context)) {
          if (::send(c, kLine.data(), kLine.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      ::close(c);
    });
  }
  ~StallingServer() {
    // The order matters: fire() releases a thread that holds a connection, and shutdown() wakes
    // one still blocked in accept() because no client came. The descriptor is closed only after
    // the join, so the thread cannot use a number that has been given to another socket.
    done_.fire();
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  NavidromeEndpoint endpoint() const {
    return NavidromeEndpoint::make("http://127.0.0.1:" + std::to_string(port_), false).value();
  }

 private:
  std::string head_;
  std::chrono::milliseconds trickle_;
  int listen_ = -1;
  int port_ = 0;
  Event done_;
  std::thread thread_;
};

// The real limits: no byte for 10 s ends the ping, well before its 15 s in all, and it counts
// only what arrives (the request it sent does not keep it going); a server that keeps sending
// without ever finishing its answer meets the 15 s. The pings run side by side (one with the
// total lifted), so the limits are waited once.
TEST(NavidromeClient, PingTimesOutAtTheIdleAndTotalLimits) {
  // One line every 2 s stays well under the 10 s idle limit, so only the total limit can end this
  // ping.
  StallingServer trickling("HTTP/1.1 200 OK\r\n", 2s);
  std::thread whole([&] {
    const auto started = std::chrono::steady_clock::now();
    auto r = NavidromeClient().check(Context::background(), trickling.endpoint(), "u", "p");
    const auto took = std::chrono::steady_clock::now() - started;
    // A failed ASSERT returns from this lambda alone, so the thread still ends normally and is
    // joined below.
    ASSERT_FALSE(r);
    EXPECT_EQ(connectionError(r.error()), CE::timedOut);
    // The lower bound shows that the 10 s idle limit did not strike, with 100 ms of slack for
    // timing.
    EXPECT_GE(took, 14900ms);
    EXPECT_LT(took, 17s);
  });
  int port = 0;
  const int fd = tavlin::testing::listenOnFreePort(port);  // accepts (backlog) and never answers
  auto endpoint = NavidromeEndpoint::make("http://127.0.0.1:" + std::to_string(port), false).value();
  net::ClientOptions noTotal = NavidromeClient::directConfiguration();
  // Zero switches the total limit off, which leaves the idle limit as the only one that can end
  // this ping.
  noTotal.timeout = 0ms;
  std::vector<std::thread> pings;
  // Both pings queue on the same socket, which is never accepted. With both limits set, the idle
  // limit must strike first, at 10 s and not at 15 s.
  for (const net::ClientOptions& options : {NavidromeClient::directConfiguration(), noTotal}) {
    // Captures copies, because the list that options refers to is gone when the loop ends, while
    // the threads run on.
    pings.emplace_back([options, endpoint] {
      const auto started = std::chrono::steady_clock::now();
      auto r = NavidromeClient(options).check(Context::background(), endpoint, "u", "p");
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(r);
      EXPECT_EQ(connectionError(r.error()), CE::timedOut);
      EXPECT_GE(took, 9900ms);
      EXPECT_LT(took, 12s);
    });
  }
  // The listening socket must stay open until all pings are joined: closing it resets the
  // connections in its backlog, and they would fail early with another error.
  for (auto& t : pings) t.join();
  whole.join();
  ::close(fd);
}

// The status and the announced length decide at once; the body that would follow never comes.
TEST(NavidromeClient, HeadDecidesWithoutWaitingForTheBody) {
  struct Case {
    const char* head;
    CE error;
  };
  // The 200 case announces 70000 bytes, over the cap of 65536, so its length alone makes it
  // invalid. The other four are decided by their status.
  for (const Case& c : {Case{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n", CE::authenticationFailed},
                        Case{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 50\r\n\r\n", CE::redirect},
                        Case{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nContent-Length: 50\r\n\r\n", CE::redirect},
                        Case{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000\r\n\r\n",
                             CE::invalidResponse},
                        Case{"HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\n", CE::rejected}}) {
    StallingServer server(c.head);
    const auto started = std::chrono::steady_clock::now();
    auto r = NavidromeClient().check(Context::background(), server.endpoint(), "u", "p");
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(connectionError(r.error()), c.error) << c.head;
    // A client that waited for the body would hang until the 10 s idle limit, so 3 s tells the two
    // behaviours apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.head;
  }
}

// Without a declared length the cap still holds: a chunked answer over 65 536 bytes is refused.
TEST(NavidromeClient, ChunkedAnswerOverTheCapIsInvalid) {
  // Valid JSON of 70000 bytes, sent whole and properly ended, so its size is the only ground for
  // refusing it.
  std::string body = R"({"subsonic-response":{"status":"ok","type":"navidrome"}})";
  body.insert(body.size() - 1, std::string(70000 - body.size(), ' '));
  char size[32];
  // Chunk sizes are written in hexadecimal: 70000 becomes "11170".
  std::snprintf(size, sizeof size, "%zx", body.size());
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  auto r = NavidromeClient().check(Context::background(), server.endpoint(), "u", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(connectionError(r.error()), CE::invalidResponse);
}

// A 200 whose body stalls after the head ends at the idle limit, as a timeout.
TEST(NavidromeClient, BodyThatStallsAfterTheStatusTimesOut) {
  // One byte of the announced 500 arrives, so the head is accepted and the wait happens while the
  // body is read.
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{");
  net::ClientOptions options = NavidromeClient::directConfiguration();
  options.idleTimeout = 500ms;
  auto r = NavidromeClient(options).check(Context::background(), server.endpoint(), "u", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(connectionError(r.error()), CE::timedOut);
}

// When the caller cancels, the context's own error must come through untranslated, so that a user
// who gave up is not shown a connection failure.
TEST(NavidromeClient, CancellationStaysCancellation) {
  int port = 0;
  const int fd = tavlin::testing::listenOnFreePort(port);
  auto endpoint = NavidromeEndpoint::make("http://127.0.0.1:" + std::to_string(port), false).value();
  auto [context, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    // Gives the ping time to connect and start waiting, so that the cancellation meets a request
    // under way.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = NavidromeClient().check(context, endpoint, "u", "p");
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread not yet
  // joined ends the program.
  canceller.join();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_FALSE(connectionError(r.error()));
  EXPECT_TRUE(isCancellation(r.error()));
}

// A TLS server with a certificate no one trusts: it completes the handshake if the client lets it.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    const auto certificate = tavlin::testing::makeSelfSignedCertificate();
    ctx_ = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads from the given text without copying it, so certificate must outlive both
    // BIOs, as it does to the end of the constructor.
    BIO* certBio = BIO_new_mem_buf(certificate.certPem.data(), static_cast<int>(certificate.certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and key by now, so these can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    fd_ = tavlin::testing::listenOnFreePort(port_);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      SSL_accept(ssl);  // the client gives up on the certificate
      // SSL_set_fd() leaves the socket with the caller, so SSL_free() does not close it and the
      // descriptor needs its own close.
      SSL_free(ssl);
      ::close(client);
    });
  }
  ~SelfSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still waiting in accept(), which lets the join
    // finish even if no client connected.
    thread_.join();
    ::close(fd_);
    // Freed after the join, because the thread creates its SSL object from ctx_.
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A failed handshake must be told apart from a server that cannot be reached, since the user has
// to act differently.
TEST(NavidromeClient, UntrustedCertificateIsACertificateError) {
  SelfSignedServer server;
  auto endpoint = NavidromeEndpoint::make("https://127.0.0.1:" + std::to_string(server.port()), false).value();
  auto r = NavidromeClient().check(Context::background(), endpoint, "u", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(connectionError(r.error()), CE::certificateError) << r.error().message();
}

TEST(ConnectionError, MessagesFollowTheLanguage) {
  EXPECT_EQ(description(CE::redirect, ConnectLanguage::ko),
            "서버가 다른 주소로 이동을 요청했습니다. 최종 HTTPS 기본 주소를 직접 입력하세요.");
  EXPECT_EQ(description(CE::timedOut, ConnectLanguage::en), "The request timed out. Check the server status and network route.");
  EXPECT_EQ(description(CE::unreachable, ConnectLanguage::de),
            "Der Server war nicht erreichbar. Überprüfe Adresse, Port und ob der Server läuft.");
  EXPECT_EQ(makeError(CE::rejected, ConnectLanguage::fr).message(),
            "Le serveur a refusé la requête API. Vérifiez les autorisations de l’utilisateur et les réglages du serveur.");
  // Pins the numeric value, so a reordering of the enum that moves this case does not go
  // unnoticed.
  EXPECT_EQ(static_cast<int>(CE::rejected), 13);
}

}  // namespace
}  // namespace tavlin::connect
