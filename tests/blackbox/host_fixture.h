// The fixture of the tests that start the real tavlin-direct-host: a private configuration
// directory, the started host and its control URL, and the headers the page sends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "host_process.h"
#include "raw_http.h"
#include "temp_dir.h"

namespace tavlin::testing {

class Host : public ::testing::Test {
 protected:
  std::filesystem::path stateDir() const { return std::filesystem::path(config_.path()) / "Tavlin Connect Host"; }

  std::unique_ptr<HostProcess> launch(HostOptions options = {}) {
    options.env["XDG_CONFIG_HOME"] = config_.path();
    return std::make_unique<HostProcess>(TAVLIN_HOST_BINARY, options);
  }

  // A started host and its control URL.
  std::pair<std::unique_ptr<HostProcess>, ControlUrl> started() {
    auto host = launch();
    const auto line = host->firstLine();
    EXPECT_TRUE(line) << host->stderrText();
    const auto url = parseControlUrl(line.value_or(""));
    EXPECT_TRUE(url) << line.value_or("");
    return {std::move(host), url.value_or(ControlUrl{})};
  }

  static std::map<std::string, std::string> pageHeaders(const ControlUrl& url) {
    return {{"Host", url.address}, {"Authorization", "Bearer " + url.token}, {"Accept-Language", "en"}};
  }
  // POST /api/library/select for `folder` with valid credentials and download consent.
  static std::optional<RawConnection::Response> selectFolder(const ControlUrl& url, const std::filesystem::path& folder) {
    const std::string body =
        R"({"folder":")" + folder.string() + R"(","username":"admin","password":"password1","install":true})";
    return httpExchange(url.port, requestText("POST", "/api/library/select", postHeaders(url), body));
  }
  static std::map<std::string, std::string> postHeaders(const ControlUrl& url) {
    auto h = pageHeaders(url);
    h["Origin"] = "http://" + url.address;
    h["Content-Type"] = "application/json";
    return h;
  }

  TempDir config_;
};

// Holds the lock the way a host that is still starting does.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& stateDir) {
    std::filesystem::create_directories(stateDir);
    std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    fd_ = ::open((stateDir / "session.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace tavlin::testing
