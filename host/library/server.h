// One Navidrome that the host runs for a music folder, behind the library child: launched and
// awaited, its account claimed, reached only over loopback HTTPS with the launch certificate as
// the only trusted root, and stopped by closing the child's input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/child_process.h"
#include "base/context.h"
#include "base/unique_fd.h"
#include "library/child.h"
#include "net/transport.h"

namespace tavlin::library {

struct LaunchOptions {
  // The program that runs the library child: this host's own executable.
  std::string childExecutable = "/proc/self/exe";
  std::chrono::milliseconds readyLimit{24000};
};

class Server final : public net::Transport {
 public:
  // Starts Navidrome for `folder` and waits until it serves. `identity` is the folder identity
  // recorded when the folder was chosen; `resume` reopens a saved choice.
  static Result<std::unique_ptr<Server>> launch(const Context& context, const std::string& binary,
                                                const std::string& folder, const std::string& identity, bool resume,
                                                const std::string& dataDir, const std::string& libraryDir,
                                                const LaunchOptions& options = {});
  ~Server() override;  // stops the server if its owner has not

  // Makes sure the account exists with these credentials and that Navidrome accepts them.
  Error claim(const Context& context, const std::string& username, const std::string& password);

  // Carries a request meant for Navidrome to this launch: only path, query, method, headers and
  // body of the request matter. Connections stay open between requests.
  Result<net::ClientResponse> RoundTrip(const Context& context, const net::ClientRequest& request,
                                        const net::ResponseReader& reader) override;
  net::UpstreamPlace place() const override;
  // The launch still runs and its folder is still the chosen directory.
  Error ready() const override;

  // The absolute file of a song, from Navidrome's own database, inside the chosen folder only.
  Result<std::string> TrackPath(const Context& context, const std::string& songId) const;

  // Whether the folder path still names the directory that was launched.
  bool hasSelectedDirectory() const;
  bool exited() const { return child_ && child_->exited(); }

  // Ends the launch and waits for the library child; idempotent.
  void stop();

  struct Answer {
    int status = 0;
    std::string body;  // at most the first 65536 bytes
  };
  // The host's own call, with `pathAndQuery` relative to Navidrome's base path.
  Result<Answer> request(const Context& context, const std::string& method, const std::string& pathAndQuery,
                         const std::string& contentType, const std::string& body) const;

  const childConfig& config() const { return cfg_; }

 private:
  Server() = default;
  net::ClientOptions transportOptions() const;
  std::string url(std::string_view pathAndQuery) const;

  childConfig cfg_;
  dev_t folderDevice_ = 0;
  ino_t folderInode_ = 0;
  std::string rootPem_;
  std::unique_ptr<net::ConnectionPool> connections_ = std::make_unique<net::ConnectionPool>();
  UniqueFd pipe_;
  std::optional<ChildProcess> child_;  // the watchdog; ends once pipe_ closes
  bool stopped_ = false;
};

// Go's lexical path cleaning: one slash between elements, no "." elements, ".." resolved where
// possible, no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tavlin::library
