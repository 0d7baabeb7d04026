/*
 * Starts the helper program, reads its one-line reply and turns it into a session that can build
 * and send requests to it. The line must pass parse(), which keeps the port and token from which
 * later addresses and headers are built. Reading is bounded in both time and size, and each way of
 * failing maps to a startup error or to ErrFileReadCorruptFile. DirectHostSessionOpener sits on
 * top and lets callers who overlap share one start, with its mutex guarding only the pending
 * future.
 */
#include "direct_host_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "address/host_port.h"
#include "base/json.h"
#include "base/process.h"
#include "base/url_parse.h"
#include "connection_error.h"
#include "navidrome_client.h"

namespace tavlin::connect {

// Also returned when polling fails, the reply grows too long or the output ends in mid-line;
// callers match it with is().
const Error ErrFileReadCorruptFile = newError("The file couldn't be opened because it isn't in the correct format.");

namespace {

constexpr size_t kMaxReply = 511;

class HelperStartupErrorValue final : public ErrorValue {
 public:
  explicit HelperStartupErrorValue(HelperStartupError e) : error(e) {}
  std::string message() const override {
    return error == HelperStartupError::timedOut ? "the host printed no control URL in time"
                                                 : "the host closed its output without a reply";
  }
  HelperStartupError error;
};

// The percent sign is not in the set, so an escaped token is refused and the encoded fragment can
// be used as it stands. An empty string passes, which is why parse() checks the length first.
bool tokenCharacters(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string_view::npos;
}

}  // namespace

Error makeError(HelperStartupError error) { return tavlin::makeError<HelperStartupErrorValue>(error); }

std::optional<HelperStartupError> helperStartupError(const Error& err) {
  if (const auto* v = as<HelperStartupErrorValue>(err)) return v->error;
  return std::nullopt;
}

std::optional<DirectHostSession> DirectHostSession::parse(std::string_view text) {
  auto parsed = parseAbsoluteURL(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // The comparison is with the spelling as written, so "HTTP" and "localhost" are refused although
  // they could lead to the same place.
  if (u.scheme() != "http" || u.encoded_host() != "127.0.0.1") return std::nullopt;
  const auto port = address::parsePort(u.port());
  if (!u.has_port() || !port || *port == 0) return std::nullopt;
  if (u.has_userinfo() || u.has_query() || u.encoded_path() != "/") return std::nullopt;
  if (!u.has_fragment() || u.encoded_fragment().size() != 43 || !tokenCharacters(u.encoded_fragment())) {
    return std::nullopt;
  }
  DirectHostSession session;
  // The parsed view refers to the caller's text, so the session keeps its own copies.
  session.url_ = std::string(u.buffer());
  session.port_ = std::string(u.port());
  session.token_ = std::string(u.encoded_fragment());
  return session;
}

std::string DirectHostSession::editorURL() const { return "http://127.0.0.1:" + port_ + "/editor#" + token_; }

// A relative reference parses but has no scheme, so it is refused. Ports are compared as text with
// the one parsed from the control URL, and an absent fragment is accepted while a different one is
// not.
bool DirectHostSession::allowsPage(std::string_view candidate) const {
  auto parsed = boost::urls::parse_uri_reference(candidate);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_scheme() || u.scheme() != "http") return false;
  if (!u.has_authority() || u.encoded_host() != "127.0.0.1" || !u.has_port() || u.port() != port_) return false;
  if (u.has_userinfo() || u.has_query()) return false;
  if (u.encoded_path() != "/" && u.encoded_path() != "/editor") return false;
  return !u.has_fragment() || u.encoded_fragment() == token_;
}

Result<net::ClientRequest> DirectHostSession::loginRequest(bool enabled, bool restore) const {
  // A session from parse() always has both parts; this catches one that was default-constructed.
  if (token_.empty() || port_.empty()) return fail(makeError(ConnectionError::invalidAddress));
  const std::string origin = "http://127.0.0.1:" + port_;
  net::ClientRequest request;
  request.method = "POST";
  request.url = origin + "/api/login";
  request.headers.set("Origin", origin);
  request.headers.set("Authorization", "Bearer " + token_);
  request.headers.set("Content-Type", "application/json");
  request.body = dumpCompact(Json{{"enabled", enabled}, {"restore", restore}});
  return request;
}

Error DirectHostSession::configureLogin(const Context& context, bool enabled, bool restore) const {
  auto request = loginRequest(enabled, restore);
  if (!request) return request.error();
  auto answer = net::fetch(context, *request, NavidromeClient::directConfiguration());
  if (!answer) return answer.error();
  // Other success codes, such as 200, count as a refusal too.
  if (answer->status != 204) return makeError(ConnectionError::rejected);
  return Error();
}

Result<DirectHostSession> DirectHostSession::open(const std::string& helper, const OpenOptions& options) {
  auto output = startDetached(helper, {"--no-browser"}, {.captureStdout = true, .silenceStderr = true});
  if (!output) return fail(output.error());
  const int fd = output->get();
  // A monotonic clock: a change of the wall clock must not stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::string reply;
  for (;;) {
    // Tested before each read: with 511 bytes and no line feed the loop still waits, with 512 it
    // stops.
    if (reply.size() > kMaxReply) return fail(ErrFileReadCorruptFile);
    // Recomputed on each pass, so interrupted polls and a line arriving in pieces all draw on the
    // same deadline. Less than a whole millisecond left rounds down to 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fail(makeError(HelperStartupError::timedOut));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(ErrFileReadCorruptFile);
    }
    if (ready == 0) return fail(makeError(HelperStartupError::timedOut));
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The output ended or failed. Nothing read so far means the host never answered; a partial
    // line means a broken reply.
    if (n <= 0) {
      if (reply.empty()) return fail(makeError(HelperStartupError::closedBeforeReply));
      return fail(ErrFileReadCorruptFile);
    }
    reply.append(buf, static_cast<size_t>(n));
    if (const size_t newline = reply.find('\n'); newline != std::string::npos) {
      // Only the text before the first line feed is parsed, so a carriage return stays in it and
      // makes parsing fail.
      auto session = parse(std::string_view(reply).substr(0, newline));
      if (!session) return fail(ErrFileReadCorruptFile);
      return *session;
    }
  }
}

// The first caller launches the start and the others copy its future, so they receive the result
// for the first caller's helper path.
Result<DirectHostSession> DirectHostSessionOpener::open(const std::string& helper) {
  std::shared_future<Result<DirectHostSession>> start;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (!opening_) {
      opening_ = std::async(std::launch::async, [helper, options = options_] {
                   return DirectHostSession::open(helper, options);
                 }).share();
      mine = true;
    }
    start = *opening_;
  }
  // Waiting happens outside the lock; otherwise later callers would block on the mutex instead of
  // joining the start.
  Result<DirectHostSession> result = start.get();
  // Only the caller that launched clears the slot, on failure as on success, so that a later call
  // can start again. If each waiter cleared it, a slow one could drop a newer start.
  if (mine) {
    std::lock_guard lock(mu_);
    opening_.reset();
  }
  return result;
}

}  // namespace tavlin::connect
