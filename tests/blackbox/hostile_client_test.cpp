// The real tavlin-direct-host against what a hostile process on the same machine can send or
// leave in its state directory: each case must get its answer and leave the host serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fake_portal.h"
#include "host_fixture.h"

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the VmRSS figure from /proc, which the kernel gives in kB. Cutting the six characters of
// "VmRSS:" leaves the padding and the number; std::stol skips the padding and stops before the
// unit, so "VmRSS:   5120 kB" gives 5120.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Reached when the process is gone or has no such line. A growth check alone would pass on this
  // value, so pair it with expectStillServing().
  return -1;
}

// GoogleTest builds a new fixture object for each test, so every case gets a host of its own and
// one that ends cannot spoil the next case.
class HostileClient : public Host {
 protected:
  void SetUp() override {
    auto [host, url] = started();
    host_ = std::move(host);
    url_ = url;
    // A fatal failure in SetUp keeps the test body from running against a host that gave no usable
    // port.
    ASSERT_NE(url_.port, 0);
  }

  // Asks for two proofs: a fresh connection gets an answer, and the process has not ended. The
  // ASSERT leaves only this helper, not the calling test.
  void expectStillServing() {
    auto r = httpExchange(url_.port, requestText("GET", "/api/status", pageHeaders(url_)));
    ASSERT_TRUE(r) << host_->stderrText();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(host_->wait(0ms)) << "the host ended: " << host_->stderrText();
  }

  std::unique_ptr<HostProcess> host_;
  ControlUrl url_;
};

// Needs no token, no Host, no path: the bytes alone once ended the process.
TEST_F(HostileClient, HugeTrailerFieldIsRefusedWithoutEndingTheHost) {
  // The chunk "0" ends the body, so what follows is trailer. One field is oversized in its name,
  // the other in its value; each passes 64 KiB (65536 bytes).
  for (const std::string& trailer : {std::string(70000, 'n') + ": x\r\n", "X: " + std::string(70000, 'v') + "\r\n"}) {
    auto r = httpExchange(url_.port, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  expectStillServing();
  EXPECT_TRUE(fs::exists(stateDir() / "session.json"));
}

TEST_F(HostileClient, EndlessTrailerLinesAreCutWithoutGrowingTheHost) {
  const long before = residentKiB(host_->pid());
  RawConnection c(url_.port);
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: " + url_.address + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  std::string lines;
  // Each line is 6 bytes, so one send carries 6000 bytes of small, valid fields: only their total
  // is excessive.
  for (int i = 0; i < 1000; ++i) lines += "T: v\r\n";
  // Counts whole successful sends. The loop ends at 256 MiB or at the first send that fails, and
  // only the second outcome passes the check below.
  size_t sent = 0;
  while (sent < (256u << 20) && c.send(lines)) sent += lines.size();
  EXPECT_LT(sent, 256u << 20) << "the connection was never cut";
  // Both sides are in KiB, so the host may grow by less than 16 MiB.
  EXPECT_LT(residentKiB(host_->pid()) - before, 16 * 1024);
  expectStillServing();
}

// A refused request must not carry another one in its body.
TEST_F(HostileClient, RequestHiddenInAnUnreadBodyIsNeverServed) {
  auto headers = postHeaders(url_);
  // Without its token the outer request has to be refused, which leaves the bytes after its head
  // as the thing under test.
  headers.erase("Authorization");
  std::string head = "POST /api/stop HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  // None of these is the lone "chunked". Even "gzip, chunked", where chunked does come last, must
  // be refused.
  for (const std::string coding : {"gzip", "deflate", "chunked, identity", "chunked, gzip", "chunked, chunked", "gzip, chunked"}) {
    RawConnection c(url_.port);
    // Complete with its own Host field, so it would be read as the next request if the connection
    // went on after the refusal.
    const std::string hidden = "GET /app.css HTTP/1.1\r\nHost: " + url_.address + "\r\n\r\n";
    ASSERT_TRUE(c.send(head + "Transfer-Encoding: " + coding + "\r\n\r\n" + hidden));
    auto r = c.read();
    ASSERT_TRUE(r) << coding;
    EXPECT_TRUE(r->status == 400 || r->status == 501) << coding << ": " << r->status;
    // The status alone is not enough: an open connection could still have the left-over bytes read
    // as a request.
    EXPECT_TRUE(c.closedWithin(2s)) << coding;
  }
  // A quit hidden the same way does not end the host.
  const std::string quit = requestText("POST", "/api/quit", postHeaders(url_), "{}");
  // The length is exact and the hidden quit carries a valid token, so it would count as a real
  // request if it were ever read as one.
  auto r = httpExchange(url_.port, head + "Transfer-Encoding: xchunked\r\nContent-Length: " +
                                       std::to_string(quit.size()) + "\r\n\r\n" + quit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  expectStillServing();
}

TEST_F(HostileClient, TwoHostFieldsAreRefused) {
  // Both fields hold the same correct address and the token is valid, so only the repetition can
  // cause the 400.
  auto r = httpExchange(url_.port, "GET /api/status HTTP/1.1\r\nHost: " + url_.address + "\r\nHost: " + url_.address +
                                       "\r\nAuthorization: Bearer " + url_.token + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(HostileClient, StartHostWithANulIsRefused) {
  // In a raw string the escape stays six characters, so the NUL appears only when the host decodes
  // the JSON. Cut at that NUL, the value would read as the plain address 8.8.8.8.
  auto r = httpExchange(url_.port, requestText("POST", "/api/start", postHeaders(url_),
                                               R"({"host":"8.8.8.8\u0000x","acceptTerms":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "Enter only a public IPv4 address or a DNS hostname.\n");
  auto status = httpExchange(url_.port, requestText("GET", "/api/status", pageHeaders(url_)));
  // The refused start must leave no trace in the phase.
  EXPECT_NE(status->body.find(R"("phase":"idle")"), std::string::npos) << status->body;
}

TEST_F(HostileClient, BodyWithARawNulAfterItsValueIsRefused) {
  // The explicit length keeps the bytes after the NUL: 2 for "{}", 1 for the NUL, 7 for "garbage".
  // Without it the string would end at "{}", which is a valid body.
  auto r = httpExchange(url_.port, requestText("POST", "/api/stop", postHeaders(url_), std::string("{}\0garbage", 10)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Check the request body and try again.\n");
}

// Long requests (here: folder choosers left open) each hold a thread of their own; none makes
// status, the page or quit wait.
class HostileLongRequests : public Host {};

TEST_F(HostileLongRequests, ManyOpenFolderChoosersDelayNothingElse) {
  FakePortal portal({.mode = "silent"});
  ASSERT_TRUE(portal.ready());
  auto host = launch({.env = {{"DBUS_SESSION_BUS_ADDRESS", portal.address()}}});
  const auto url = parseControlUrl(host->firstLine().value_or(""));
  ASSERT_TRUE(url) << host->stderrText();
  // Holding the connections here keeps all twelve requests open until the test ends.
  std::vector<std::unique_ptr<RawConnection>> pickers;
  for (int i = 0; i < 12; ++i) {
    pickers.push_back(std::make_unique<RawConnection>(url->port));
    ASSERT_TRUE(pickers.back()->send(requestText("POST", "/api/library/pick", postHeaders(*url), "{}")));
  }
  // Waits up to about 5 seconds (250 times 20 ms) for a chooser call to reach the portal, so that
  // the requests below really run beside an open one.
  for (int i = 0; i < 250 && portal.calls().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(portal.calls().empty());
  for (const char* path : {"/api/status", "/"}) {
    auto r = httpExchange(url->port, requestText("GET", path, pageHeaders(*url)));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  auto quit = httpExchange(url->port, requestText("POST", "/api/quit", postHeaders(*url), "{}"));
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  // Quit must end the process with code 0 while the choosers' connections are still open.
  EXPECT_EQ(host->wait(), 0) << host->stderrText();
}

class HostileStateFiles : public Host {};

// A second start reads the running host's session.json: whatever was put in its place, the
// start ends with the read error after its two seconds of retries, not blocked and not swollen.
TEST_F(HostileStateFiles, ReplacedSessionFileEndsTheSecondStartWithItsReadError) {
  // Opening a fifo can block for want of a writer, /dev/zero never ends, and the huge file is 1
  // MiB of blanks before valid JSON, so only its size is wrong.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> replacements = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"huge file", [](const fs::path& p) { std::ofstream(p) << std::string(1 << 20, ' ') << "{}"; }},
  };
  for (const auto& [name, replace] : replacements) {
    SCOPED_TRACE(name);
    // Held by the test in place of a running host, which makes the launch below a second start.
    HeldLock lock(stateDir());
    // mkfifo and create_symlink fail on an existing name, and the ofstream would write through the
    // link left by the round before.
    fs::remove(stateDir() / "session.json");
    replace(stateDir() / "session.json");
    const auto before = std::chrono::steady_clock::now();
    auto second = launch();
    // The wait is longer than the 10 second limit below, so a slow exit is told apart from a hang.
    EXPECT_EQ(second->wait(15s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(second->stderrText().starts_with("기존 Tavlin Connect가 준비되지 않았습니다: ")) << second->stderrText();
    EXPECT_EQ(second->stdoutText(), "");
  }
}

TEST_F(HostileStateFiles, LockFileThatIsNoRegularFileStopsTheStartAtOnce) {
  fs::create_directories(stateDir());
  fs::permissions(stateDir(), fs::perms::owner_all, fs::perm_options::replace);
  const fs::path lock = stateDir() / "session.lock";
  // The dangling link's target: opening the lock through the link with creation allowed would make
  // this file appear.
  const fs::path outside = fs::path(config_.path()) / "created-outside";
  const std::vector<std::pair<std::string, std::function<void()>>> replacements = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"dangling link", [&] { fs::create_symlink(outside, lock); }},
      {"directory", [&] { fs::create_directory(lock); }},
  };
  for (const auto& [name, replace] : replacements) {
    SCOPED_TRACE(name);
    // Removes a fifo, an empty directory or the link itself, never the link's target; on the first
    // round there may be nothing to remove.
    fs::remove(lock);
    replace();
    auto host = launch();
    EXPECT_EQ(host->wait(5s), 1);
    EXPECT_NE(host->stderrText().find("session.lock"), std::string::npos) << host->stderrText();
    EXPECT_EQ(host->stdoutText(), "");
    EXPECT_FALSE(fs::exists(outside));
  }
}

}  // namespace
}  // namespace tavlin::testing
