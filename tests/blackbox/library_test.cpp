// The music folder through the control API of the real host, with a release site and a fake
// Navidrome of the test's own (the test build of the host reads its release table from the
// environment; the host users run cannot).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "host_process.h"
#include "raw_http.h"
#include "release_site.h"
#include "temp_dir.h"

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LibraryThroughTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    music_ = fs::path(config_.path()) / "music";
    // Sets up one small music file and a release whose archive holds the fake program, so that a
    // host can install and run it without the network.
    fs::create_directories(music_ / "album");
    std::ofstream(music_ / "album" / "song.mp3") << "x";
    const std::string program = readFileText(std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py");
    const std::string archive = site_.filesDir() + "/navidrome_0.65.0_linux_amd64.tar.gz";
    writeArchive(archive, {{"navidrome", program}});
    Json release;
    release["baseURL"] = site_.baseURL("redirect/2/");
    release["rootPem"] = site_.certificatePem();
    // One digest covers the archive as downloaded, the other the program inside it. Both are
    // computed from the bytes used here, so a changed fixture needs no edit.
    release["artifacts"]["linux/amd64"] = {{"file", "linux_amd64.tar.gz"},
                                           {"archiveHash", sha256Hex(readFileText(archive))},
                                           {"binaryHash", sha256Hex(program)}};
    release_ = dumpCompact(release);
    offlineRelease_ = release;
    offlineRelease_["baseURL"] = "https://127.0.0.1:1/";  // the same digests, nothing to download from
  }

  // Uses release_ as it stands at the call, so a test can change it between two starts, while the
  // shared config_ lets the second host find what the first one stored. EXPECT is used because
  // ASSERT needs a function returning void; a failed start gives a default ControlUrl.
  std::pair<std::unique_ptr<HostProcess>, ControlUrl> start() {
    auto host = std::make_unique<HostProcess>(
        TAVLIN_TEST_HOST_BINARY,
        HostOptions{.env = {{"XDG_CONFIG_HOME", config_.path()}, {"TAVLIN_TEST_LAB", "{\"release\":" + release_ + "}"}}});
    const auto url = parseControlUrl(host->firstLine().value_or(""));
    EXPECT_TRUE(url) << host->stderrText();
    return {std::move(host), url.value_or(ControlUrl{})};
  }

  // Sends the token with each request and asks for English, because the tests compare message
  // texts. Only a POST gets the Origin and JSON content type.
  std::optional<RawConnection::Response> call(const ControlUrl& url, const std::string& method, const std::string& path,
                                              const std::string& body = "") {
    std::map<std::string, std::string> headers = {
        {"Host", url.address}, {"Authorization", "Bearer " + url.token}, {"Accept-Language", "en"}};
    if (method == "POST") {
      headers["Origin"] = "http://" + url.address;
      headers["Content-Type"] = "application/json";
    }
    return httpExchange(url.port, requestText(method, path, headers, body));
  }

  // Each music folder has a data directory named by the SHA-256 of its path string, so the path
  // must be spelled exactly as in selectBody().
  fs::path dataDir() const {
    return fs::path(config_.path()) / "Tavlin Connect Host" / "library" / "libraries" / sha256Hex(music_.string());
  }

  // Signal 0 delivers nothing and only tests whether the process exists; a zombie still counts, so
  // it must be reaped too. Polls for about 8 seconds (800 times 10 ms).
  bool processGone(const fs::path& pidFile) const {
    const std::string pid = readFileText(pidFile.string());
    // No recorded pid means there is no proof that the server ever ran, so this must not pass as
    // gone.
    if (pid.empty()) return false;
    for (int i = 0; i < 800; ++i) {
      if (::kill(std::stoi(pid), 0) != 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string selectBody() const {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    return R"({"folder":")" + music_.string() + R"(","username":" admin ","password":"password1","install":true})";
  }

  // Hosts are locals of the test bodies and end before these members, so the directory and the
  // release site outlive them.
  TempDir config_;
  ReleaseSiteServer site_;
  fs::path music_;
  std::string release_;
  Json offlineRelease_;
};

TEST_F(LibraryThroughTheHost, ChosenFolderIsServedCheckedAndSwitchedAway) {
  auto [host, url] = start();
  auto chosen = call(url, "POST", "/api/library/select", selectBody());
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 204) << chosen->body;
  EXPECT_EQ(call(url, "GET", "/api/library")->body, R"({"folder":")" + music_.string() + "\"}\n");
  EXPECT_EQ(readFileText((dataDir() / "password.key").string()).size(), 64u);

  // The connection's music check passes through the folder's own Navidrome; the next step looks
  // for the LAN route, which the test's private network (loopback alone) does not have.
  ASSERT_EQ(call(url, "POST", "/api/start", R"({"host":"","acceptTerms":true})")->status, 204);
  std::string status;
  // Polls for at least 10 seconds (400 times 25 ms). On a timeout the text check below fails and
  // prints the last status.
  for (int i = 0; i < 400; ++i) {
    status = call(url, "GET", "/api/status")->body;
    if (status.find(R"("phase":"error")") != std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_NE(status.find("Check the Ethernet or Wi-Fi LAN connection to your router on this computer."), std::string::npos)
      << status;

  // Back to the existing Navidrome: the folder's server ends.
  ASSERT_EQ(call(url, "POST", "/api/library/select", R"({"useExisting":true})")->status, 204);
  EXPECT_EQ(call(url, "GET", "/api/library")->body, "{\"folder\":\"\"}\n");
  EXPECT_TRUE(processGone(dataDir() / "fake.pid"));
}

TEST_F(LibraryThroughTheHost, KillingTheHostEndsNavidrome) {
  auto [host, url] = start();
  auto chosen = call(url, "POST", "/api/library/select", selectBody());
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 204) << chosen->body;
  // Proves that the server was running before the kill.
  ASSERT_FALSE(readFileText((dataDir() / "fake.pid").string()).empty());
  // SIGKILL cannot be caught, so the host gets no chance to stop its child in an orderly way.
  host->signal(SIGKILL);
  host->wait();
  EXPECT_TRUE(processGone(dataDir() / "fake.pid"));
}

TEST_F(LibraryThroughTheHost, QuittingEndsNavidromeAndARestartServesWithoutDownloading) {
  {
    auto [host, url] = start();
    ASSERT_EQ(call(url, "POST", "/api/library/select", selectBody())->status, 204);
    ASSERT_EQ(call(url, "POST", "/api/quit", "{}")->status, 204);
    EXPECT_EQ(host->wait(), 0);
    EXPECT_TRUE(processGone(dataDir() / "fake.pid"));
  }
  // With the old file gone, a new one can come only from a server run by the second host.
  fs::remove(dataDir() / "fake.pid");
  // The digests stay the same and the address has nothing to offer, so the restart can serve only
  // from what the first host installed.
  release_ = dumpCompact(offlineRelease_);
  auto [host, url] = start();
  ASSERT_EQ(call(url, "POST", "/api/start", R"({"host":"","acceptTerms":true})")->status, 204);
  // The server comes up some time after the 204, so its pid file is awaited for about 10 seconds.
  for (int i = 0; i < 400 && readFileText((dataDir() / "fake.pid").string()).empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(readFileText((dataDir() / "fake.pid").string()).empty());
}

}  // namespace
}  // namespace tavlin::testing
