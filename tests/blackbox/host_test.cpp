// The real tavlin-direct-host driven from outside: its command line, its single-instance
// session, its control API over raw HTTP, and its shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_portal.h"
#include "host_fixture.h"
#include "host_process.h"
#include "temp_dir.h"
#include "raw_http.h"

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// The whole of standard output is compared, not searched, so a second line or any stray print
// fails the test. started() has already read the first line and taken address and token from it,
// and the expected text is rebuilt from those two parts.
TEST_F(Host, PrintsExactlyOneControlUrlAndPublishesTheSession) {
  auto [host, url] = started();
  ASSERT_NE(url.port, 0);
  EXPECT_EQ(host->stdoutText(), "http://" + url.address + "/#" + url.token + "\n");
  // The session file is compared byte for byte: address before token, no spaces and no newline at
  // the end. SecondStartGivesUpOnAHostThatNeverAnswers writes the same form by hand, so a change
  // of format has to be made there too.
  EXPECT_EQ(tavlin::testing::readFileText(stateDir() / "session.json"),
            R"({"address":")" + url.address + R"(","token":")" + url.token + R"("})");
  struct stat st;
  ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the nine permission bits,
  // so 02700 fails just as 0755 does. The token in session.json is what the control API asks for,
  // so neither the directory nor the file may be open to other accounts.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((stateDir() / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A name ending in .tmp would be left over from a write that was not finished or not cleaned up.
  for (const auto& entry : fs::directory_iterator(stateDir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(Host, SecondStartHandsOverTheRunningHostsUrl) {
  auto [first, url] = started();
  // Taken before the second process starts and compared after it has ended: the start that loses
  // the race for the lock must not write to the lock file.
  const auto lockBefore = fs::last_write_time(stateDir() / "session.lock");
  auto second = launch();
  // The second process ends by itself with success and prints the first one's address and token,
  // so whoever launched it gets a working URL either way.
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(second->stdoutText(), "http://" + url.address + "/#" + url.token + "\n");
  EXPECT_EQ(fs::last_write_time(stateDir() / "session.lock"), lockBefore);
  // the first host still serves
  auto r = httpExchange(url.port, requestText("GET", "/api/status", pageHeaders(url)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Host, SigtermEndsTheHostKeepingTheLoginRecord) {
  auto [host, url] = started();
  // The test writes the record itself, since no connection becomes ready here. It is the line that
  // the connection lab tests expect from the host after a real one.
  std::ofstream(stateDir() / "last-active-connection.json") << R"({"host":"","source":"existing"})" << "\n";
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
  // session.json has to go because its address and token mean nothing once the process has ended.
  // session.lock stays: the lock is held on the open file, not by the file's existence, and
  // removing the name could let two hosts each lock a different file.
  EXPECT_FALSE(fs::exists(stateDir() / "session.json"));
  EXPECT_TRUE(fs::exists(stateDir() / "session.lock"));
  EXPECT_TRUE(fs::exists(stateDir() / "last-active-connection.json"));
  EXPECT_FALSE(RawConnection(url.port).connected());
}

TEST_F(Host, SigintEndsTheHostToo) {
  auto [host, url] = started();
  host->signal(SIGINT);
  EXPECT_EQ(host->wait(), 0);
  EXPECT_FALSE(fs::exists(stateDir() / "session.json"));
}

TEST_F(Host, QuitRequestAnswersThenEndsTheProcessAndForgetsLogin) {
  auto [host, url] = started();
  std::ofstream(stateDir() / "last-active-connection.json") << R"({"host":"","source":"existing"})" << "\n";
  // httpExchange needs the complete answer before wait() looks at the exit, so a host that ended
  // without answering first would fail here. The record is the same as in the SIGTERM test above;
  // there it survives, while a quit asked for through the page removes it.
  auto r = httpExchange(url.port, requestText("POST", "/api/quit", postHeaders(url), "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(host->wait(), 0);
  EXPECT_FALSE(fs::exists(stateDir() / "last-active-connection.json"));
  EXPECT_FALSE(fs::exists(stateDir() / "session.json"));
}

// One request and the exact answer it must get. The test begins with headers that are valid for
// the method and `spoil` then changes or removes one, so a refusal can be put down to that single
// change. `name` becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
struct ApiCase {
  const char* name;
  std::string method;
  std::string target;
  std::function<void(std::map<std::string, std::string>&)> spoil;
  std::string body;
  int status;
  std::string answer;
};

class HostApi : public Host, public ::testing::WithParamInterface<ApiCase> {};

// The fixture is built anew for each case, with an empty configuration directory and a freshly
// started, idle host. The cases therefore do not depend on their order: login_enabled leaves
// nothing behind for login_disabled.
TEST_P(HostApi, AnswersOverTheWire) {
  auto [host, url] = started();
  // A POST also needs the page's Origin and a JSON content type. `spoil` works on this local copy,
  // after the real port is known, which is why the cases hold functions and not finished header
  // maps.
  auto headers = GetParam().method == "POST" ? postHeaders(url) : pageHeaders(url);
  GetParam().spoil(headers);
  auto r = httpExchange(url.port, requestText(GetParam().method, GetParam().target, headers, GetParam().body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_EQ(r->body, GetParam().answer);
  // Checked for refusals and unknown paths as well as for successes, so an error path that answers
  // without these headers is noticed.
  EXPECT_EQ(r->headers["x-frame-options"], "DENY");
  EXPECT_EQ(r->headers["cache-control"], "no-store");
}

const auto kNothing = [](std::map<std::string, std::string>&) {};

INSTANTIATE_TEST_SUITE_P(
    Requests, HostApi,
    ::testing::Values(
        ApiCase{"status", "GET", "/api/status", kNothing, "", 200,
                R"({"phase":"idle","message":"Choose a music source, then start automatic setup.","address":"","canQuit":true})"
                "\n"},
        ApiCase{"status_in_korean", "GET", "/api/status", [](auto& h) { h.erase("Accept-Language"); }, "", 200,
                R"({"phase":"idle","message":"음악 소스를 선택한 뒤 자동 연결을 시작하세요.","address":"","canQuit":true})"
                "\n"},
        ApiCase{"status_in_french", "GET", "/api/status", [](auto& h) { h["Accept-Language"] = "fr-CA"; }, "", 200,
                R"({"phase":"idle","message":"Choisissez une source de musique, puis lancez la configuration automatique.","address":"","canQuit":true})"
                "\n"},
        ApiCase{"localhost_host", "GET", "/api/status", [](auto& h) { h["Host"] = "localhost:" + h["Host"].substr(10); },
                "", 403, "Access denied.\n"},
        ApiCase{"no_token", "GET", "/api/status", [](auto& h) { h.erase("Authorization"); }, "", 401,
                "Reopen the setup window from the desktop app.\n"},
        ApiCase{"foreign_origin", "GET", "/api/status", [](auto& h) { h["Origin"] = "http://example.com"; }, "", 403,
                "Send requests from the setup window on this computer.\n"},
        ApiCase{"post_without_origin", "POST", "/api/stop", [](auto& h) { h.erase("Origin"); }, "{}", 403,
                "Send requests from the setup window on this computer.\n"},
        ApiCase{"query", "GET", "/api/status?x=1", kNothing, "", 404, "404 page not found\n"},
        ApiCase{"page_query", "GET", "/?x", kNothing, "", 404, "404 page not found\n"},
        ApiCase{"encoded_slash", "GET", "/api%2fstatus", kNothing, "", 404, "404 page not found\n"},
        ApiCase{"oversized_start", "POST", "/api/start", kNothing,
                R"({"host":")" + std::string(1000, 'a') + R"(","acceptTerms":true})", 400,
                "Check the request body and try again.\n"},
        ApiCase{"start_without_host", "POST", "/api/start", kNothing, R"({"acceptTerms":true})", 400,
                "Check the address and certificate terms agreement.\n"},
        ApiCase{"start_private_host", "POST", "/api/start", kNothing, R"({"host":"192.168.0.2","acceptTerms":true})",
                409, "Check that you entered a public IPv4 address or DNS-only hostname.\n"},
        ApiCase{"wrong_content_type", "POST", "/api/stop", [](auto& h) { h["Content-Type"] = "text/plain"; }, "{}", 415,
                "A JSON request is required.\n"},
        ApiCase{"stop_with_unknown_key", "POST", "/api/stop", kNothing, R"({"x":1})", 400,
                "Check the request body and try again.\n"},
        ApiCase{"status_by_post", "POST", "/api/status", kNothing, "{}", 405, "Unsupported request method.\n"},
        ApiCase{"qr_before_ready", "GET", "/api/qr", kNothing, "", 409,
                "QR code is available once the public HTTPS address is ready.\n"},
        ApiCase{"library_folder_when_none", "GET", "/api/library", kNothing, "", 200, "{\"folder\":\"\"}\n"},
        ApiCase{"use_existing_navidrome", "POST", "/api/library/select", kNothing, R"({"useExisting":true})", 204, ""},
        ApiCase{"folder_without_download_consent", "POST", "/api/library/select", kNothing,
                R"({"folder":"/srv/music","username":"admin","password":"password1"})", 400,
                "Agree to download Navidrome before connecting a music folder.\n"},
        ApiCase{"folder_with_short_password", "POST", "/api/library/select", kNothing,
                R"({"folder":"/srv/music","username":"admin","password":"short","install":true})", 409,
                "Enter a username and a password of at least 8 characters.\n"},
        ApiCase{"relative_folder", "POST", "/api/library/select", kNothing,
                R"({"folder":"music","username":"admin","password":"password1","install":true})", 409,
                "Choose the full path to a music folder.\n"},
        ApiCase{"stop_when_idle", "POST", "/api/stop", kNothing, "{}", 204, ""},
        ApiCase{"unreachable_when_idle", "POST", "/api/unreachable", kNothing, "{}", 409,
                "Check the current connection status and try again.\n"},
        ApiCase{"login_without_enabled", "POST", "/api/login", kNothing, R"({"restore":true})", 400,
                "Check the login recovery option.\n"},
        ApiCase{"login_restore_while_disabled", "POST", "/api/login", kNothing, R"({"enabled":false,"restore":true})", 400,
                "Check the login recovery option.\n"},
        ApiCase{"login_with_unknown_key", "POST", "/api/login", kNothing, R"({"enabled":true,"when":"now"})", 400,
                "Check the request body and try again.\n"},
        ApiCase{"login_enabled", "POST", "/api/login", kNothing, R"({"enabled":true})", 204, ""},
        ApiCase{"login_restore_without_record", "POST", "/api/login", kNothing, R"({"enabled":true,"restore":true})", 204, ""},
        ApiCase{"login_disabled", "POST", "/api/login", kNothing, R"({"enabled":false})", 204, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Host, RefusesAMusicFolderInsideItsOwnStateDirectory) {
  auto [host, url] = started();
  // The folder is created so that it exists and can be read; what is left to refuse is its place
  // below the state directory.
  fs::create_directories(stateDir() / "library");
  auto r = selectFolder(url, stateDir() / "library");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "Choose a music folder separate from Tavlin's config directory.\n");
  // A refused choice must not be remembered, or a later start could pick it up.
  EXPECT_FALSE(fs::exists(stateDir() / "library" / "selection.json"));
}

// The host run as an ordinary user runs: root without any capability obeys file modes and may
// not look into the processes of a privileged one.
TEST_F(Host, FolderThatCannotBeReadOrIdentifiedIsRefused) {
  const fs::path locked = fs::path(config_.path()) / "locked";
  fs::create_directories(locked);
  // Mode 000 shuts out even the owner. Root would normally get past it through its capabilities,
  // which is why the host below runs without them.
  fs::permissions(locked, fs::perms::none);
  const std::pair<std::string, std::string> cases[] = {
      {locked.string(), "Read permission is required for the music folder."},
      // Listing another process's mapped files needs the right to trace it.
      {"/proc/" + std::to_string(::getpid()) + "/map_files", "Could not read the music folder. Check folder permissions."},
      // sysfs keeps neither a birth time nor a generation number.
      {"/sys/kernel", "Could not identify the music folder. Check the filesystem and permissions."},
  };
  // setpriv gives up the capabilities and then executes the host in its own place, so the pid and
  // the output are the host's. When root executes a program it gains the inheritable and the
  // bounding set, so both have to be emptied. launch() is not used here, so the configuration
  // directory and --no-browser are passed by hand.
  auto host = std::make_unique<HostProcess>(
      "/usr/bin/setpriv", HostOptions{.args = {"--bounding-set=-all", "--inh-caps=-all", TAVLIN_HOST_BINARY, "--no-browser"},
                                      .env = {{"XDG_CONFIG_HOME", config_.path()}}});
  const auto url = parseControlUrl(host->firstLine().value_or(""));
  ASSERT_TRUE(url) << host->stderrText();
  const std::string capabilities = readFileText("/proc/" + std::to_string(host->pid()) + "/status");
  // Checks the set-up before the cases rely on it: with capabilities left, the mode of the locked
  // folder would not stop the host. The status is read after the first line was printed, so by now
  // the process is the host and no longer setpriv.
  ASSERT_NE(capabilities.find("CapEff:\t0000000000000000"), std::string::npos) << capabilities;
  for (const auto& [folder, message] : cases) {
    auto r = selectFolder(*url, folder);
    ASSERT_TRUE(r) << folder;
    EXPECT_EQ(r->status, 409) << folder;
    EXPECT_EQ(r->body, message + "\n") << folder;
  }
  EXPECT_FALSE(fs::exists(stateDir() / "library" / "selection.json"));
}

TEST_F(Host, FolderChoiceIsRefusedWhileTheReleaseDigestsAreUnknown) {
  // This build carries no digests of the Navidrome release (see scripts/update-navidrome-digests),
  // so it refuses before downloading anything.
  auto [host, url] = started();
  const fs::path music = fs::path(config_.path()) / "music";
  fs::create_directories(music);
  // The folder is an ordinary one outside the state directory, and selectFolder sends a valid
  // account and consent to the download. That gets the request past the refusals of the tests
  // above and as far as the digest check.
  auto r = selectFolder(url, music);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "Navidrome download checksum verification failed.\n");
  EXPECT_FALSE(fs::exists(stateDir() / "library" / "selection.json"));
}

TEST_F(Host, FolderChooserIsTheDesktopPortal) {
  FakePortal portal({.uri = "file:///srv/My%20Music/"});
  ASSERT_TRUE(portal.ready());
  // With nothing to be found on PATH the host cannot use a dialog program instead, so the folder
  // can only have come over the session bus.
  auto host = launch({.env = {{"DBUS_SESSION_BUS_ADDRESS", portal.address()}, {"PATH", "/nonexistent"}}});
  const auto url = parseControlUrl(host->firstLine().value_or(""));
  ASSERT_TRUE(url) << host->stderrText();
  auto r = httpExchange(url->port, requestText("POST", "/api/library/pick", postHeaders(*url), "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"folder\":\"/srv/My Music/\"}\n");
}

TEST_F(Host, PageThatStopsWaitingClosesThePortalDialog) {
  FakePortal portal({.mode = "silent"});
  ASSERT_TRUE(portal.ready());
  auto host = launch({.env = {{"DBUS_SESSION_BUS_ADDRESS", portal.address()}}});
  const auto url = parseControlUrl(host->firstLine().value_or(""));
  ASSERT_TRUE(url) << host->stderrText();
  {
    RawConnection page(url->port);
    ASSERT_TRUE(page.send(requestText("POST", "/api/library/pick", postHeaders(*url), "{}")));
    // Waits up to 2 s (100 times 20 ms) for the call that opens the dialog. If the page left
    // before that, the test would be about a request dropped early and not about a dialog that is
    // already open.
    for (int i = 0; i < 100 && portal.calls().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(portal.calls().size(), 1u);
  }  // the page goes away without an answer
  // Up to 3 s (150 times 20 ms) for the host to notice the closed connection and send its second
  // call. The list is then fetched once, so the count and the text checked below belong to the
  // same moment.
  for (int i = 0; i < 150 && portal.calls().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  const auto calls = portal.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find(R"("call": "Close")"), std::string::npos) << calls[1];
  // The host still answers.
  auto r = httpExchange(url->port, requestText("GET", "/api/status", pageHeaders(*url)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The token stands behind the # of the control URL, and a browser does not send that part to the
// server. The first request for the page therefore cannot carry it, and demanding it here would
// lock the page out. The Host header is still the exact address.
TEST_F(Host, ServesThePageWithoutToken) {
  auto [host, url] = started();
  auto r = httpExchange(url.port, requestText("GET", "/", {{"Host", url.address}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("/app.js"), std::string::npos);
  // The first 40 characters cover default-src and script-src and end with the first letter of the
  // next directive, so what follows can change without touching this test.
  EXPECT_EQ(r->headers["content-security-policy"].substr(0, 40), "default-src 'none'; script-src 'self'; s");
}

TEST_F(Host, StartWithoutNavidromeEndsInAnHonestError) {
  // Skip where a real server already holds the Navidrome port on this machine.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4533);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind fails while another server holds the port. If it succeeds, the probe is closed again
  // without ever having listened, so the host finds the port refusing connections.
  const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (!free) GTEST_SKIP() << "127.0.0.1:4533 is in use here";

  auto [host, url] = started();
  auto r = httpExchange(url.port, requestText("POST", "/api/start", postHeaders(url), R"({"host":"","acceptTerms":true})"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 204);
  std::string body;
  // The 204 only says that the start was accepted, so its outcome is polled for up to 5 s (200
  // times 25 ms). If the error phase never comes, the last body seen goes into the comparison
  // below and shows where the start was stuck.
  for (int i = 0; i < 200; ++i) {
    body = httpExchange(url.port, requestText("GET", "/api/status", pageHeaders(url)))->body;
    if (body.find(R"("phase":"error")") != std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(body,
            R"({"phase":"error","message":"No Navidrome response at 127.0.0.1:4533 on this computer. Start Navidrome or choose a music folder.","address":"","canQuit":true})"
            "\n");
}

// A Navidrome port that accepts and never answers keeps a start busy in its music check.
class SilentNavidrome {
 public:
  SilentNavidrome() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed while closed connections from an earlier use of the port are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4533);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening is enough, and accept is never called: the kernel completes the handshake for
    // connections in the backlog, so a client connects, sends its request and waits. If either
    // call fails, bound() is false and the test skips itself.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentNavidrome() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(Host, SigtermDuringARunningStartStopsItAndExits) {
  // Declared before the host and so destroyed after it. The port stays occupied and silent until
  // the host is gone; closing it earlier would let the music check fail and the start end by
  // itself.
  SilentNavidrome navidrome;
  if (!navidrome.bound()) GTEST_SKIP() << "127.0.0.1:4533 is in use here";
  auto [host, url] = started();
  ASSERT_EQ(httpExchange(url.port, requestText("POST", "/api/start", postHeaders(url), R"({"host":"","acceptTerms":true})"))->status,
            204);
  auto status = httpExchange(url.port, requestText("GET", "/api/status", pageHeaders(url)));
  EXPECT_NE(status->body.find(R"("phase":"starting")"), std::string::npos) << status->body;
  // quitting is refused while the start runs
  auto quit = httpExchange(url.port, requestText("POST", "/api/quit", postHeaders(url), "{}"));
  EXPECT_EQ(quit->status, 409);
  EXPECT_EQ(quit->body, "Stop Direct Connect before quitting.\n");
  const auto before = std::chrono::steady_clock::now();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
  // The silent server never answers, so a host that waited for its music check before ending could
  // not keep to this limit. The clock starts before the signal, so the whole shutdown is measured.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(fs::exists(stateDir() / "session.json"));
}

// After a login the app asks the host to restore the last connection. With no Navidrome answering
// the restore waits; a SIGTERM (logout, shutdown) ends it and keeps the record for the next
// login, while quitting from the page removes it.
TEST_F(Host, ALoginRestoreWaitsAndOnlyQuittingForgetsTheRecord) {
  const auto record = [this] { return stateDir() / "last-active-connection.json"; };
  {
    auto [host, url] = started();
    std::ofstream(record()) << R"({"host":"","source":"existing"})" << "\n";
    ASSERT_EQ(httpExchange(url.port, requestText("POST", "/api/login", postHeaders(url), R"({"enabled":true,"restore":true})"))
                  ->status,
              204);
    const auto status = httpExchange(url.port, requestText("GET", "/api/status", pageHeaders(url)));
    // A restore that is still waiting reports the phase "starting" but canQuit true. That sets it
    // apart from the running start in the test above, where a quit is answered with 409.
    EXPECT_EQ(status->body,
              R"({"phase":"starting","message":"Waiting for Navidrome and the network to restore Direct Connect after login…","address":"","canQuit":true})"
              "\n");
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0) << host->stderrText();
    EXPECT_TRUE(fs::exists(record()));
  }
  // The first host is gone, so its lock is free, and this one finds the record left in the same
  // configuration directory. It was not asked to restore anything, and quitting from idle must
  // remove the record all the same.
  auto [host, url] = started();
  ASSERT_EQ(httpExchange(url.port, requestText("POST", "/api/quit", postHeaders(url), "{}"))->status, 204);
  EXPECT_EQ(host->wait(), 0);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Host, ClosedStandardOutputReleasesEverythingAndFails) {
  HostOptions options;
  options.closedStdout = true;
  // Standard output is where the control URL is handed over. When it cannot be written, the host
  // has to fail and take back what it had set up, instead of running on with nobody knowing its
  // address.
  auto host = launch(options);
  EXPECT_EQ(host->wait(), 1);
  EXPECT_TRUE(host->stderrText().starts_with("write /dev/stdout: ")) << host->stderrText();
  EXPECT_FALSE(fs::exists(stateDir() / "session.json"));
  // the lock was released: a new host starts
  auto [next, url] = started();
  EXPECT_NE(url.port, 0);
}

TEST_F(Host, StaleSessionFileFromACrashIsReplaced) {
  fs::create_directories(stateDir());
  // The mode is set explicitly because create_directories follows the umask, often giving 0755,
  // and the host refuses a state directory that is not 0700.
  fs::permissions(stateDir(), fs::perms::owner_all, fs::perm_options::replace);
  // Nobody holds the lock here, so the file describes no running host. The lock decides whether
  // another host is there, not the presence of session.json; otherwise one crash would block later
  // starts.
  std::ofstream(stateDir() / "session.json") << R"({"address":"127.0.0.1:1","token":"stale"})";
  auto [host, url] = started();
  EXPECT_NE(tavlin::testing::readFileText(stateDir() / "session.json").find(url.token), std::string::npos);
}

TEST_F(Host, KilledHostLeavesTheLockFreeForTheNext) {
  {
    auto [host, url] = started();
    // SIGKILL cannot be caught, so the host removes nothing and its session.json stays behind. The
    // kernel drops the lock once the process's descriptors are closed, and wait() makes sure that
    // has happened before the next start.
    host->signal(SIGKILL);
    host->wait();
  }
  auto [next, url] = started();
  EXPECT_EQ(tavlin::testing::readFileText(stateDir() / "session.json").find(url.token) != std::string::npos, true);
}

TEST_F(Host, RefusesAStateDirectoryThatIsNotPrivate) {
  fs::create_directories(stateDir());
  // Mode 0755: owned by this account, but others may list and enter it. `replace` sets exactly
  // these bits whatever the umask left.
  fs::permissions(stateDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto host = launch();
  EXPECT_EQ(host->wait(), 1);
  EXPECT_EQ(host->stderrText(), "use a directory owned by this account with mode 0700\n");
  EXPECT_EQ(host->stdoutText(), "");
}

TEST_F(Host, RefusesAStateDirectoryThatIsASymbolicLink) {
  const fs::path real = fs::path(config_.path()) / "real";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all, fs::perm_options::replace);
  // The link leads to a directory that is private and would be accepted by itself. A check that
  // followed the link would let it pass, so the refusal has to come from looking at the link.
  fs::create_directory_symlink(real, stateDir());
  auto host = launch();
  EXPECT_EQ(host->wait(), 1);
  EXPECT_EQ(host->stderrText(), "use a directory owned by this account with mode 0700\n");
}

TEST_F(Host, RefusesARelativeConfigurationDirectory) {
  HostOptions options;
  // launch() would overwrite XDG_CONFIG_HOME with the absolute path of the temporary directory, so
  // the process is created directly.
  auto host = std::make_unique<HostProcess>(TAVLIN_HOST_BINARY,
                                            HostOptions{.env = {{"XDG_CONFIG_HOME", "relative/dir"}}});
  EXPECT_EQ(host->wait(), 1);
  EXPECT_FALSE(host->stderrText().empty());
}


TEST_F(Host, SecondStartRetriesForAboutTwoSecondsWhileTheFirstIsStarting) {
  // The lock is taken but no session.json exists: the state between a host's taking the lock and
  // its publishing an address.
  HeldLock lock(stateDir());
  const auto before = std::chrono::steady_clock::now();
  auto host = launch();
  EXPECT_EQ(host->wait(), 1);
  const auto took = std::chrono::steady_clock::now() - before;
  // The lower bound proves that the second start kept trying and did not give up at once, with 100
  // ms of slack below two seconds. The upper bound is wide so that a slow machine does not fail
  // the test.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(host->stderrText().starts_with("기존 Tavlin Connect가 준비되지 않았습니다: ")) << host->stderrText();
  EXPECT_EQ(host->stdoutText(), "");
}

TEST_F(Host, SecondStartGivesUpOnAHostThatNeverAnswers) {
  // The held lock makes the session below count as another host's. In
  // StaleSessionFileFromACrashIsReplaced the same dead address is simply overwritten, because
  // there the lock is free. Here the new host must neither take over nor hand out a URL that does
  // not answer.
  HeldLock lock(stateDir());
  // a valid session whose port has no listener
  std::ofstream(stateDir() / "session.json")
      << R"({"address":"127.0.0.1:1","token":"S0KJtENJl3pBbOun6toXI_P4_dUCXo0iGYKjvFZtzRw"})";
  auto host = launch();
  EXPECT_EQ(host->wait(), 1);
  EXPECT_EQ(host->stderrText(), "기존 Tavlin Connect 설정 화면을 열 수 없습니다.\n");
}

TEST_F(Host, FlagsFollowTheUsualParser) {
  // Usage goes to standard error, even when asked for. The exit status tells the cases apart: 0
  // for -h, 2 for an unknown flag or a bad value. One and two dashes are equivalent, and so
  // --bogus is reported as -bogus.
  auto help = launch({.args = {"-h"}});
  EXPECT_EQ(help->wait(), 0);
  EXPECT_NE(help->stderrText().find("print the private local settings URL instead of opening a browser"), std::string::npos);
  EXPECT_NE(help->stderrText().find("run the managed music library subprocess"), std::string::npos);

  auto unknown = launch({.args = {"--bogus"}});
  EXPECT_EQ(unknown->wait(), 2);
  EXPECT_TRUE(unknown->stderrText().starts_with("flag provided but not defined: -bogus\n")) << unknown->stderrText();
  EXPECT_NE(unknown->stderrText().find("-no-browser"), std::string::npos);

  auto badValue = launch({.args = {"-no-browser=maybe"}});
  EXPECT_EQ(badValue->wait(), 2);
}

TEST_F(Host, SingleDashFlagWorks) {
  auto host = launch({.args = {"-no-browser"}});
  EXPECT_TRUE(parseControlUrl(host->firstLine().value_or("")));
}

// A browser opener in a directory of its own that writes what its shell words `printed` expand to
// (printf's arguments) to a file, whole, and the host's PATH that finds it first.
class RecordingOpener {
 public:
  // For the argument '%s' "$1" the script prints its first argument. It writes to a .part name and
  // then renames it; a rename within one directory is atomic, so recorded(), which waits for the
  // final name, never reads half a file. The stream is a temporary, closed at the end of its
  // statement, so the script is complete before the host can run it.
  explicit RecordingOpener(const std::string& printed) {
    std::ofstream(opener_) << "#!/bin/sh\nprintf " << printed << " > '" << record_.string() << ".part' && mv '"
                           << record_.string() << ".part' '" << record_.string() << "'\n";
    fs::permissions(opener_, fs::perms::owner_all);
  }
  // The private directory comes first so that its xdg-open wins over an installed one. The system
  // directories have to stay because the script calls mv.
  std::string path() const { return bin_.path() + ":/usr/bin:/bin"; }
  // What it wrote, once it has run (empty if it did not within five seconds).
  std::string recorded() const {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    return tavlin::testing::readFileText(record_);
  }

 private:
  // Must stay the first member: members are initialised in the order of their declaration, and
  // both paths below are built from bin_.path().
  TempDir bin_;
  fs::path opener_ = fs::path(bin_.path()) / "xdg-open";
  fs::path record_ = fs::path(bin_.path()) / "opened";
};

TEST_F(Host, OpensTheBrowserWithTheUrl) {
  const RecordingOpener opener("'%s' \"$1\"");
  // The empty args leave out --no-browser, so the URL goes to the opener. Standard output must
  // then stay empty, since the token would otherwise be shown in a second place.
  auto host = launch({.args = {}, .env = {{"PATH", opener.path()}}});
  const std::string opened = opener.recorded();
  const auto url = parseControlUrl(opened);
  ASSERT_TRUE(url) << opened;
  EXPECT_EQ(host->stdoutText(), "");
  EXPECT_NE(tavlin::testing::readFileText(stateDir() / "session.json").find(url->token), std::string::npos);
}

// The host starts itself once more with a deeper malloc cache; the programs it starts see the
// environment it was given.
TEST_F(Host, StartsWithADeepMallocCacheAndGivesItsChildrenTheEnvironmentItFound) {
  // `given` is the GLIBC_TUNABLES the host is launched with, `startedAgain` whether it must
  // execute itself once more, and `seenByChild` what a program it starts must find in that
  // variable.
  struct Case {
    std::string given;
    bool startedAgain;
    std::string seenByChild;
  };
  const Case cases[] = {
      {"", true, "unset"},
      {"glibc.malloc.arena_max=4", true, "glibc.malloc.arena_max=4"},
      // The user's own count stands, and the host does not start again.
      {"glibc.malloc.tcache_count=7", false, "glibc.malloc.tcache_count=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Without a colon, ${NAME-unset} gives "unset" only if the variable does not exist, so an
    // empty one can be told from a missing one. The second field shows that the host's own note of
    // the value it found is not passed on. The second case must thus record
    // "glibc.malloc.arena_max=4|unset".
    const RecordingOpener opener("'%s|%s' \"${GLIBC_TUNABLES-unset}\" \"${TAVLIN_FOUND_GLIBC_TUNABLES-unset}\"");
    auto host = launch({.args = {}, .env = {{"PATH", opener.path()}, {"GLIBC_TUNABLES", c.given}}});
    // This comes before the reads from /proc for a reason: once the opener has run, the host has
    // finished starting itself again. Reading earlier could catch the first run of the program,
    // under the same pid but with the old environment.
    EXPECT_EQ(opener.recorded(), c.seenByChild + "|unset");
    const std::string proc = "/proc/" + std::to_string(host->pid());
    // What the running program was started with, as the kernel keeps it (glibc cuts its own
    // variable apart where it reads it, so only the count is looked for there).
    std::string started = "\n" + tavlin::testing::readFileText(proc + "/environ");
    // The kernel separates the entries with NUL bytes. With newlines in their place, and one put
    // in front, searching for "\nNAME=value\n" matches a whole entry, even the first, and not the
    // tail of a longer name.
    std::replace(started.begin(), started.end(), '\0', '\n');
    EXPECT_EQ(started.find("\nTAVLIN_FOUND_GLIBC_TUNABLES=" + c.given + "\n") != std::string::npos, c.startedAgain) << started;
    EXPECT_EQ(started.find("glibc.malloc.tcache_count=256\n") != std::string::npos, c.startedAgain) << started;
    // Still called by its own name, not as the link it was started again through.
    EXPECT_EQ(tavlin::testing::readFileText(proc + "/comm"),
              fs::path(TAVLIN_HOST_BINARY).filename().string().substr(0, 15) + "\n");
  }
}

TEST_F(Host, MissingBrowserOpenerIsReported) {
  TempDir emptyBin;
  // PATH names a single empty directory, so no opener can be found, whatever is installed on the
  // machine.
  auto host = launch({.args = {}, .env = {{"PATH", emptyBin.path()}}});
  EXPECT_EQ(host->wait(), 1);
  EXPECT_TRUE(host->stderrText().starts_with("기본 브라우저를 열 수 없습니다. 터미널에서 --no-browser로 실행하세요: "))
      << host->stderrText();
  // A session file left behind would point the next start to an address where nothing listens any
  // more.
  EXPECT_FALSE(fs::exists(stateDir() / "session.json"));
}

TEST_F(Host, LibraryChildModeWithoutConfigurationFailsSilently) {
  auto child = launch({.args = {"--library-child"}});
  // Exit status 1 is the only sign of the failure, as both output streams have to stay empty.
  EXPECT_EQ(child->wait(), 1);
  EXPECT_EQ(child->stderrText(), "");
  EXPECT_EQ(child->stdoutText(), "");
}

TEST_F(Host, SlowHeaderClientsAreCutOffAndDoNotDelayOthers) {
  auto [host, url] = started();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(url.port));
    // The request breaks off inside the name of the Host header, so the server cannot finish
    // reading any of these hundred and has to keep them waiting.
    ASSERT_TRUE(slow.back()->send("GET /api/status HTTP/1.1\r\nHo"));
  }
  const auto before = std::chrono::steady_clock::now();
  auto r = httpExchange(url.port, requestText("GET", "/api/status", pageHeaders(url)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A server that handled one connection at a time would be stuck on the slow ones in front and
  // could not answer within this second.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // a byte at a time keeps none of them alive past the 4 s header limit
  for (int round = 0; round < 3; ++round) {
    // Each byte only lengthens the unfinished header name. The three rounds take at least 1.5 s,
    // so a 4 s limit counted from the start of a connection has about 2.5 s left, well inside the
    // 5 s allowed below.
    for (auto& c : slow) c->send("s");
    std::this_thread::sleep_for(500ms);
  }
  for (auto& c : slow) EXPECT_TRUE(c->closedWithin(5s));
}

}  // namespace
}  // namespace tavlin::testing

namespace tavlin::testing {
namespace {

// The editor through the control API of the real host: on for a folder, 32 further keys and
// not one more, off.
TEST_F(Host, LibraryEditorPairsUpToItsLimitAndTurnsOff) {
  const std::filesystem::path music = std::filesystem::path(config_.path()) / "Music";
  std::filesystem::create_directories(music);
  auto [host, url] = started();
  const auto post = [&](const std::string& path, const std::string& body) {
    return httpExchange(url.port, requestText("POST", path, postHeaders(url), body));
  };
  auto off = httpExchange(url.port, requestText("GET", "/api/library-editor", pageHeaders(url)));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  // The wrong root is tried first, while the editor is still off, so the successful request that
  // follows also shows that a refused one leaves nothing in the way.
  auto relative = post("/api/library-editor", R"({"enabled":true,"root":"Music"})");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->status, 400);
  EXPECT_NE(relative->body.find("Enter the absolute path to your music folder."), std::string::npos) << relative->body;

  auto on = post("/api/library-editor", R"({"enabled":true,"root":")" + music.string() + R"(","originRoot":"/music"})");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  EXPECT_NE(on->body.find("\"key\""), std::string::npos) << on->body;
  EXPECT_TRUE(std::filesystem::exists(stateDir() / "library-edit.json"));
  // Turning the editor on has already returned one key, and that one does not count towards the
  // limit: 32 pair requests succeed here and the 33rd, below, is refused. ASSERT stops at the
  // first failure and prints its index.
  for (int i = 0; i < 32; ++i) {
    auto paired = post("/api/library-editor/pair", "{}");
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->status, 200) << i << ": " << paired->body;
  }
  auto over = post("/api/library-editor/pair", "{}");
  ASSERT_TRUE(over);
  EXPECT_NE(over->status, 200);
  EXPECT_NE(over->body.find("All 32 pairing keys have been issued."), std::string::npos) << over->body;

  auto disabled = post("/api/library-editor", R"({"enabled":false})");
  ASSERT_TRUE(disabled);
  EXPECT_LT(disabled->status, 300) << disabled->body;
  EXPECT_FALSE(std::filesystem::exists(stateDir() / "library-edit.json"));
  // The reason has to change along with the state: the limit was reached a moment ago, but with
  // the editor off the refusal must name the missing folder and no longer the 32 keys.
  auto none = post("/api/library-editor/pair", "{}");
  ASSERT_TRUE(none);
  EXPECT_NE(none->body.find("Allow a music folder for editing first."), std::string::npos) << none->body;
}

}  // namespace
}  // namespace tavlin::testing
