// The app's hold on a running tavlin-direct-host: starting it, reading the control URL it
// prints, and the few requests the app makes to it.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http_client.h"

namespace tavlin::connect {

enum class HelperStartupError {
  timedOut,           // no complete line within the deadline
  closedBeforeReply,  // the host closed its output without printing anything
};

// The host printed something that is not one line holding a control URL.
extern const Error ErrFileReadCorruptFile;

Error makeError(HelperStartupError error);
std::optional<HelperStartupError> helperStartupError(const Error& err);

class DirectHostSession {
 public:
  // Only "http://127.0.0.1:<port>/#<43-character token>", exactly (nothing trimmed).
  static std::optional<DirectHostSession> parse(std::string_view text);

  struct OpenOptions {
    std::chrono::milliseconds deadline{45000};
  };
  // Starts the host program with "--no-browser" and returns the session it prints. The host is
  // neither awaited nor ended: it outlives the app. Blocking; run it off the user-interface thread.
  static Result<DirectHostSession> open(const std::string& helper, const OpenOptions& options);
  static Result<DirectHostSession> open(const std::string& helper) { return open(helper, OpenOptions{}); }

  const std::string& url() const { return url_; }
  // The editor page of the same host, with the same token.
  std::string editorURL() const;
  // Whether a page address belongs to this host: same origin, path "/" or "/editor", no query,
  // and no fragment or this session's token.
  bool allowsPage(std::string_view candidate) const;

  // Tells the host the login recovery setting; only 204 is success (else ConnectionError rejected).
  Result<net::ClientRequest> loginRequest(bool enabled, bool restore) const;
  Error configureLogin(const Context& context, bool enabled, bool restore) const;

  bool operator==(const DirectHostSession& other) const { return url_ == other.url_; }

 private:
  std::string url_;
  std::string port_;
  std::string token_;
};

// Shares one start among everyone who asks while it runs; a later request starts again (and the
// host answers it with the URL of the host that already runs).
class DirectHostSessionOpener {
 public:
  explicit DirectHostSessionOpener(DirectHostSession::OpenOptions options = {}) : options_(options) {}
  Result<DirectHostSession> open(const std::string& helper);

 private:
  DirectHostSession::OpenOptions options_;
  std::mutex mu_;
  std::optional<std::shared_future<Result<DirectHostSession>>> opening_;
};

}  // namespace tavlin::connect
