/*
 * Tests the control URL rules, the start of the helper and the requests sent to it. Most start
 * tests run small shell scripts that print, pause or exit in a set way, so timing and broken
 * replies can be produced at will. The RealHost tests launch the actual binary with a temporary
 * configuration directory and shut it down afterwards. The status check uses an in-process HTTP
 * server instead, because it needs answers chosen by the test.
 */
#include "direct_host_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connection_error.h"
#include "net/http_server.h"
#include "temp_dir.h"

namespace tavlin::connect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exactly 43 characters from the permitted set; the tests below derive bad tokens by shortening,
// extending or replacing part of it.
const std::string kToken = "S0KJtENJl3pBbOun6toXI_P4_dUCXo0iGYKjvFZtzRw";
const std::string kUrl = "http://127.0.0.1:40123/#" + kToken;

TEST(DirectHostSession, AcceptsOnlyTheExactControlUrl) {
  EXPECT_TRUE(DirectHostSession::parse(kUrl));
  // Each text breaks one rule and is otherwise good. Dropping a character before adding "+" or "/"
  // keeps the length at 43, so only the character check can refuse those two.
  const std::string refused[] = {
      "http://127.0.0.1:40123/#" + kToken.substr(1),        // 42 characters
      "http://127.0.0.1:40123/#" + kToken + "A",            // 44 characters
      "http://127.0.0.1:40123/#" + kToken.substr(1) + "+",  // plus sign
      "http://127.0.0.1:40123/#" + kToken.substr(1) + "/",  // slash
      "http://localhost:40123/#" + kToken,
      "HTTP://127.0.0.1:40123/#" + kToken,
      "https://127.0.0.1:40123/#" + kToken,
      "http://127.0.0.1:40123/editor#" + kToken,
      "http://127.0.0.1:40123#" + kToken,
      "http://127.0.0.1/#" + kToken,
      "http://127.0.0.1:0/#" + kToken,
      "http://127.0.0.1:70000/#" + kToken,
      "http://127.0.0.1:40123/?x#" + kToken,
      "http://u@127.0.0.1:40123/#" + kToken,
      "http://127.0.0.1:40123/",
      kUrl + "\r",
      " " + kUrl,
  };
  for (const std::string& text : refused) EXPECT_FALSE(DirectHostSession::parse(text)) << text;
}

TEST(DirectHostSession, EditorPageAndAllowedPages) {
  const auto session = DirectHostSession::parse(kUrl).value();
  EXPECT_EQ(session.editorURL(), "http://127.0.0.1:40123/editor#" + kToken);
  EXPECT_TRUE(session.allowsPage(kUrl));
  EXPECT_TRUE(session.allowsPage(session.editorURL()));
  EXPECT_TRUE(session.allowsPage("http://127.0.0.1:40123/"));
  EXPECT_TRUE(session.allowsPage("http://127.0.0.1:40123/editor"));
  // These differ in port, path, query, token, scheme, host or user info, or are no absolute URL at
  // all. The run of 43 letters has the right form, so it shows that the token itself is compared.
  for (const std::string& other : std::vector<std::string>{"http://127.0.0.1:40124/", "http://127.0.0.1:40123/api/status",
                                   "http://127.0.0.1:40123/?x=1", "http://127.0.0.1:40123/#" + std::string(43, 'A'),
                                   "https://127.0.0.1:40123/", "http://localhost:40123/", "/editor", "not a url",
                                   "http://u@127.0.0.1:40123/"}) {
    EXPECT_FALSE(session.allowsPage(other)) << other;
  }
}

// The origin carries no trailing slash and no token; the token travels only in the Authorization
// header. The body is compared as text, so key order and the absence of spaces matter.
TEST(DirectHostSession, LoginRequestCarriesOriginTokenAndFlags) {
  const auto session = DirectHostSession::parse(kUrl).value();
  const auto request = session.loginRequest(true, false).value();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:40123/api/login");
  EXPECT_EQ(request.headers.get("Origin"), "http://127.0.0.1:40123");
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"enabled":true,"restore":false})");
}

// A small program standing in for the host, written by the test.
class Helper {
 public:
  explicit Helper(const std::string& script) {
    path_ = fs::path(dir_.path()) / "helper";
    // The temporary stream is closed at the end of this statement. That has to come before the
    // launch, since the system may refuse to execute a file still open for writing.
    std::ofstream(path_) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path_, fs::perms::owner_all);
  }
  std::string path() const { return path_.string(); }

 private:
  tavlin::testing::TempDir dir_;
  fs::path path_;
};

// With neither startupError nor readError set, the case expects success and the session for kUrl;
// otherwise exactly one of the two is expected.
struct OpenCase {
  const char* name;
  std::string script;
  std::optional<HelperStartupError> startupError;
  bool readError;
};

class OpenHelper : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenHelper, Outcome) {
  const OpenCase& c = GetParam();
  Helper helper(c.script);
  // The 500 ms lie between the pauses in the scripts: longer than the 0.1 s gap in a split line,
  // much shorter than the 5 s sleeps that are meant to outlast the deadline.
  auto session = DirectHostSession::open(helper.path(), {.deadline = 500ms});
  if (!c.startupError && !c.readError) {
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->url(), kUrl);
    return;
  }
  ASSERT_FALSE(session);
  // Both checks run for each failure, so an error of the wrong kind is caught as well as a missing
  // one.
  EXPECT_EQ(helperStartupError(session.error()), c.startupError);
  EXPECT_EQ(is(session.error(), ErrFileReadCorruptFile), c.readError);
}

// The trailing "sleep 5" keeps the output open, so a result cannot come from the end of the
// stream; after a good line it also shows that open() does not wait for the program to finish.
// Scripts without it close the output on exit, which separates a silent exit from half a line.
INSTANTIATE_TEST_SUITE_P(
    Helpers, OpenHelper,
    ::testing::Values(
        OpenCase{"prints_a_line", "echo '" + kUrl + "'; sleep 5", {}, false},
        OpenCase{"line_in_two_writes", "printf 'http://127.0.0.1:40123/'; sleep 0.1; echo '#" + kToken + "'", {}, false},
        OpenCase{"exits_silently", "exit 0", HelperStartupError::closedBeforeReply, false},
        OpenCase{"half_a_line", "printf 'http://127.0.0.1:40'", {}, true},
        OpenCase{"sleeps", "sleep 5", HelperStartupError::timedOut, false},
        OpenCase{"600_bytes_without_newline", "head -c 600 /dev/zero | tr '\\0' a; sleep 5", {}, true},
        // The bound is 511 bytes before the line feed: at 511 the opener still waits (and here
        // meets its deadline); at 512 it gives up at once.
        OpenCase{"511_bytes_then_silence", "head -c 511 /dev/zero | tr '\\0' a; sleep 5", HelperStartupError::timedOut, false},
        OpenCase{"512_bytes_then_silence", "head -c 512 /dev/zero | tr '\\0' a; sleep 5", {}, true},
        OpenCase{"short_token", "echo 'http://127.0.0.1:40123/#" + kToken.substr(1) + "'", {}, true},
        OpenCase{"carriage_return", "printf '" + kUrl + "\\r\\n'", {}, true},
        OpenCase{"argument_is_no_browser", "[ \"$1\" = --no-browser ] && [ $# -eq 1 ] && echo '" + kUrl + "'", {}, false}),
    [](const auto& info) { return info.param.name; });

// Callers that ask at once share one launch: the stand-in records each start, and answers only
// once all four callers are waiting.
TEST(DirectHostSession, ConcurrentOpensLaunchOnce) {
  tavlin::testing::TempDir dir;
  const std::string record = dir.path() + "/launches";
  // Appending with ">>" leaves one line for each launch, so a second start would show up instead
  // of overwriting the first. The 0.3 s pause gives the other callers time to join.
  Helper helper("echo launched >> '" + record + "'; sleep 0.3; echo '" + kUrl + "'; sleep 5");
  DirectHostSessionOpener opener;
  std::vector<std::thread> callers;
  // Atomic because four threads count their successes in it at once.
  std::atomic<int> opened = 0;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (auto s = opener.open(helper.path()); s && s->url() == kUrl) ++opened;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(tavlin::testing::readFileText(record), "launched\n");
}

// A failed start is forgotten: the next open launches again.
TEST(DirectHostSession, FailedStartIsClearedAndRetried) {
  DirectHostSessionOpener opener;
  // The launch itself fails here, and the slot must be cleared on that path too; otherwise the
  // next call would get this old failure back.
  EXPECT_FALSE(opener.open("/nonexistent/tavlin-direct-host"));
  Helper helper("echo '" + kUrl + "'");
  auto second = opener.open(helper.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->url(), kUrl);
}

// The host goes on after the opener has its line, and is collected when it ends: no zombie.
TEST(DirectHostSession, HostOutlivesTheCallAndIsReapedWhenItEnds) {
  tavlin::testing::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  const std::string goFile = dir.path() + "/go";
  // The process number is written before the URL, so the file is ready once open() returns. The
  // script then loops until the "go" file appears, which lets the test decide when it ends.
  Helper helper("echo $$ > '" + pidFile + "'; echo '" + kUrl + "'; while [ ! -e '" + goFile +
                "' ]; do sleep 0.05; done");
  ASSERT_TRUE(DirectHostSession::open(helper.path()));
  const pid_t pid = std::stoi(tavlin::testing::readFileText(pidFile));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the host ended with the call";
  std::ofstream(goFile) << "";
  // An ended process keeps its /proc entry until it has been waited for, so the entry disappearing
  // proves the collection and not just the exit. The loop allows up to 500 times 10 ms, about 5 s.
  const std::string stat = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500 && fs::exists(stat); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(stat)) << "still there (a zombie?)";
}

// The launch error is passed on as it came, so it is neither a startup error nor a corrupt reply.
TEST(DirectHostSession, MissingProgramIsALaunchError) {
  auto session = DirectHostSession::open("/nonexistent/tavlin-direct-host");
  ASSERT_FALSE(session);
  EXPECT_FALSE(helperStartupError(session.error()));
  EXPECT_FALSE(is(session.error(), ErrFileReadCorruptFile));
}

// The real host in a private configuration directory, ended with the test.
class RealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv(), which may invalidate the pointer from getenv(). An
    // unset variable is remembered as empty, and TearDown() then unsets it again.
    previous_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }
  void TearDown() override {
    // The host outlives its opener by design; the test ends it through its own quit route.
    if (session_) {
      // Borrowed for its Origin and Authorization headers; the address and body are replaced
      // below, so the two flags have no effect.
      auto request = session_->loginRequest(false, false).value();
      request.url = "http://127.0.0.1:" + portOf(session_->url()) + "/api/quit";
      request.body = "{}";
      net::fetch(Context::background(), request, {.timeout = 5s});
      // Waits up to 5 s for this file to vanish, as the sign that the host has finished, before
      // the environment is restored.
      const std::string lock = config_.path() + "/Tavlin Connect Host/session.json";
      for (int i = 0; i < 500 && fs::exists(lock); ++i) std::this_thread::sleep_for(10ms);
    }
    if (previous_.empty()) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", previous_.c_str(), 1);
    }
  }
  static std::string portOf(const std::string& url) {
    const size_t colon = url.rfind(':');
    return url.substr(colon + 1, url.find('/', colon) - colon - 1);
  }
  tavlin::testing::TempDir config_;
  std::string previous_;
  std::optional<DirectHostSession> session_;
};

TEST_F(RealHost, ConcurrentOpensShareOneStart) {
  DirectHostSessionOpener opener;
  std::vector<std::thread> callers;
  // Filled with failures first, so a slot that no thread wrote would fail the test. Each thread
  // writes only its own element, and the vector is not resized, so no lock is needed.
  std::vector<Result<DirectHostSession>> results(4, fail(newError("not run")));
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = opener.open(TAVLIN_HOST_BINARY); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(results[0]) << results[0].error().message();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url(), results[0]->url());
  }
  // Handed to the fixture so that TearDown() can end the host.
  session_ = *results[0];
  // A later open starts again; the running host hands over its own URL.
  auto again = opener.open(TAVLIN_HOST_BINARY);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->url(), session_->url());
}

TEST_F(RealHost, LoginSettingIsOnlySuccessfulOn204) {
  session_ = DirectHostSession::open(TAVLIN_HOST_BINARY).value();
  // The host answers 204 to a consistent setting and 400 to restoring while switching off.
  EXPECT_FALSE(session_->configureLogin(Context::background(), true, false));
  EXPECT_FALSE(session_->configureLogin(Context::background(), false, false));
  const Error err = session_->configureLogin(Context::background(), false, true);
  EXPECT_EQ(connectionError(err), ConnectionError::rejected);
}

// 200 is in the list to show that a usual success code is not enough, and 409 stands for an
// ordinary refusal.
TEST(ConfigureLogin, AcceptsOnly204) {
  for (const int status : {204, 200, 409}) {
    net::HttpRequest seen;
    net::HttpServer server({}, [&](const net::HttpRequest& r) {
      // Runs on the server's thread; the copy is read below only after that thread has been
      // joined.
      seen = r;
      net::HttpResponse out;
      out.status = status;
      return out;
    });
    int port = 0;
    const int fd = tavlin::testing::listenOnFreePort(port);
    std::thread serving([&] { server.serve(fd); });
    const auto session =
        DirectHostSession::parse("http://127.0.0.1:" + std::to_string(port) + "/#" + kToken).value();
    const Error err = session.configureLogin(Context::background(), true, true);
    // Closing makes serve() return, so the join can finish. The join has to come before seen is
    // read and before the thread object is destroyed, as destroying a joinable thread ends the
    // program.
    server.close();
    serving.join();
    // An Error converts to true when it holds a failure, so it must be false for 204 alone.
    EXPECT_EQ(static_cast<bool>(err), status != 204) << status;
    if (err) {
      EXPECT_EQ(connectionError(err), ConnectionError::rejected);
    }
    EXPECT_EQ(seen.target, "/api/login");
    EXPECT_EQ(seen.body, R"({"enabled":true,"restore":true})");
  }
}

}  // namespace
}  // namespace tavlin::connect
