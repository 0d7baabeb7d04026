/*
 * Ensures one host per state directory through an flock on session.lock, and hands that host's
 * control URL to the user. The process that gets the lock builds a Host, whose run() serves on
 * loopback, publishes address and token in session.json and then waits. One that finds the lock
 * taken goes through reopen(), which reads session.json and opens the running host's URL. runHost
 * calls shutdown() whatever run() returned, and releases the lock last.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "address/host_port.h"
#include "address/ip.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "control/handler.h"
#include "hostctl/controller.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/listen.h"
#include "privatefs/dir.h"

namespace tavlin {
namespace {

constexpr std::string_view kStateDirName = "Tavlin Connect Host";
// Bounds only Controller::stop; closing the server and joining its thread come after it and have
// no limit of their own.
constexpr auto kStopBudget = std::chrono::seconds(150);
constexpr int kReopenTries = 20;
constexpr auto kReopenPause = std::chrono::milliseconds(100);
constexpr size_t kSessionFileMaxBytes = 4096;  // an address and a token

// A loopback IP and a port, in canonical text.
std::optional<std::pair<address::IP, uint16_t>> parseLoopbackAddress(std::string_view text) {
  const auto parts = address::splitHostPort(text);
  if (!parts) return std::nullopt;
  const auto port = address::parsePort(parts->port);
  const auto ip = address::IP::parse(parts->host);
  // A bracketed host must be IPv6, a bare one IPv4.
  if (!port || !ip || ip->is4() == text.starts_with("[") || !ip->unmapped().isLoopback()) return std::nullopt;
  return std::pair{*ip, *port};
}

// A missing member becomes an empty string rather than an error; sessionURL then refuses it.
Result<Session> parseSession(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return fail(newError("invalid session file"));
  return Session{memberString(*parsed, "address").value_or(""), memberString(*parsed, "token").value_or("")};
}

// Writes the line to standard output. SIGPIPE is ignored by the process, so a closed pipe comes
// back as an error instead of ending the host.
Error printLine(const std::string& line) {
  return writeAll(STDOUT_FILENO, line, "/dev/stdout");
}

Error browser(const std::string& url, bool noBrowser) {
  if (noBrowser) return printLine(url + "\n");
  if (auto started = startDetached("xdg-open", {url}); !started) {
    return wrapf("기본 브라우저를 열 수 없습니다. 터미널에서 --no-browser로 실행하세요: %w", started.error());
  }
  return Error();
}

// The lock is taken before session.json is written, so a second instance may come too early. Each
// attempt therefore reads the file anew, with 20 pauses of 100 ms giving the first host at least 2
// s.
Error reopen(const std::string& sessionPath, bool noBrowser) {
  bool lastWasRead = false;
  Error lastReadError;
  for (int attempt = 0; attempt < kReopenTries; ++attempt) {
    auto text = readFile(sessionPath, kSessionFileMaxBytes);
    // True when this attempt failed at the read itself. A later successful read clears it, so the
    // read error is reported only if the last attempt ended there.
    lastWasRead = !text;
    if (!text) {
      lastReadError = text.error();
    } else if (auto session = parseSession(*text)) {
      if (auto url = sessionURL(*session)) {
        net::ClientRequest request;
        request.url = "http://" + session->Address + "/api/status";
        request.headers.set("Authorization", "Bearer " + session->Token);
        net::ClientOptions options;
        options.timeout = std::chrono::seconds(1);
        options.reader.maxBodyBytes = 0;
        // A killed host leaves its file behind, so a well-formed session proves nothing yet; only
        // a 200 to its own token does.
        auto answer = net::fetch(Context::background(), request, options);
        if (answer && answer->status == 200) return browser(*url, noBrowser);
      }
    }
    std::this_thread::sleep_for(kReopenPause);
  }
  if (lastWasRead) return wrapf("기존 Tavlin Connect가 준비되지 않았습니다: %w", lastReadError);
  return newError("기존 Tavlin Connect 설정 화면을 열 수 없습니다.");
}

// Everything a serving host holds, released in the order the shutdown requires.
class Host {
 public:
  // The flock lives with the open descriptor, so holding it here keeps other instances out until
  // shutdown() closes it.
  Host(std::string stateDir, UniqueFd lock, control::MessageCatalog catalog)
      : stateDir_(std::move(stateDir)), lock_(std::move(lock)), catalog_(std::move(catalog)) {}

  // Blocks until the signal context or the server ends. An early return cleans up nothing itself,
  // as shutdown() does that. Works once per Host, because the catalog and the listener are given
  // away.
  Error run(bool noBrowser) {
    auto listener = net::listenLoopback();
    if (!listener) return listener.error();
    listener_ = std::move(*listener);
    auto random = randomBytes(32);
    if (!random) return random.error();
    // The address is read back from the bound socket, so it carries the actual port. The 32 bytes
    // are the length sessionURL insists on, 43 characters once encoded.
    session_ = Session{net::localAddress(listener_.get()), base64UrlEncode(*random)};

    signals_ = std::make_unique<SignalContext>();
    if (Error err = signals_->startError()) return err;
    // Given the cancel function too, the controller can end the context that run() waits on.
    controller_ = std::make_unique<hostctl::Controller>(signals_->context(), signals_->cancel(), stateDir_);
    controller_->setLoginFile(joinPath(stateDir_, "last-active-connection.json"));
    handler_ = control::Handler::New(*controller_, session_.Address, session_.Token, std::move(catalog_));

    net::HttpServerOptions options;
    options.readHeaderTimeout = std::chrono::seconds(4);
    options.readTimeout = std::chrono::seconds(10);
    options.idleTimeout = std::chrono::seconds(30);
    options.maxHeaderBytes = 16384;
    options.maxBodyBytes = 65536;
    options.answersOnLoop = [handler = handler_](const net::HttpRequest& r) { return handler->answersOnLoop(r); };
    server_ = std::make_unique<net::HttpServer>(options, [handler = handler_](const net::HttpRequest& r) {
      return handler->serve(r);
    });
    // listener_ gives up its descriptor here, so the reset in shutdown() closes a socket only when
    // run() returned before this point.
    serving_ = std::thread([this, fd = listener_.release()] {
      // Stored before the event fires, so run() reads a finished value once the wait reports the
      // server's end.
      serveError_ = server_->serve(fd);
      serverEnded_.fire();
    });

    // Published only after the serving thread has started, and atomically, so a second instance
    // never reads half a file.
    if (Error err = writeFileAtomic(stateDir_, "session.json",
                                    dumpCompact(Json{{"address", session_.Address}, {"token", session_.Token}}),
                                    {.tempPattern = "session-*.tmp"})) {
      return err;
    }
    // Makes shutdown() remove only a file this run wrote.
    published_ = true;

    auto url = sessionURL(session_);
    if (!url) return url.error();
    if (Error err = browser(*url, noBrowser)) return err;

    // True means the server ended first. Cancelling then ends the work bound to the context, and
    // ErrServerClosed counts as a normal end.
    if (serverEnded_.wait(signals_->context())) {
      signals_->cancel()();
      if (!is(serveError_, net::ErrServerClosed)) return serveError_;
    }
    return Error();
  }

  // Stops the connection (within the budget) and releases everything; returns the stop error.
  Error shutdown() {
    Error stopError;
    if (controller_) {
      // The signal context has usually ended by now. A budget derived from it directly would be
      // over at once, hence withoutCancel. The server still answers while the stop runs.
      auto [budget, release] = withTimeout(withoutCancel(signals_->context()), kStopBudget);
      stopError = controller_->stop(budget, /*forget=*/false);
      release();
    }
    // Must come before the lock is released, or this could delete the file of the next host.
    if (published_) removeIfExists(joinPath(stateDir_, "session.json"));
    if (server_) {
      // Closing makes serve() return, which the join waits for; the controller has to outlive that
      // thread because its handler was built on it.
      server_->close();
      if (serving_.joinable()) serving_.join();
    }
    if (controller_) controller_->CloseLibrary();
    if (signals_) signals_->stopListening();
    controller_.reset();
    listener_.reset();
    lock_.reset();
    return stopError;
  }

 private:
  std::string stateDir_;
  UniqueFd lock_;
  control::MessageCatalog catalog_;
  UniqueFd listener_;
  Session session_;
  std::unique_ptr<SignalContext> signals_;
  std::unique_ptr<hostctl::Controller> controller_;
  std::shared_ptr<control::Handler> handler_;
  std::unique_ptr<net::HttpServer> server_;
  // Destroying a joinable std::thread terminates the process, so shutdown() must run before a
  // started Host is destroyed.
  std::thread serving_;
  Error serveError_;
  Event serverEnded_;
  bool published_ = false;
};

}  // namespace

Result<std::string> sessionURL(const Session& session) {
  const Error invalid = newError("로컬 설정 세션을 확인할 수 없습니다.");
  const auto address = parseLoopbackAddress(session.Address);
  if (!address || address->second == 0) return fail(invalid);
  auto token = base64UrlDecode(session.Token);
  if (!token || token->size() != 32) return fail(invalid);
  // The token goes in the fragment, which browsers do not send in requests.
  return "http://" + address::joinHostPort(address->first.text(), address->second) + "/#" + session.Token;
}

Result<std::string> userConfigDir() {
  // An empty variable counts as unset, while a relative path is an error and does not fall back to
  // HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return fail(newError("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(newError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return joinPath(home, ".config");
}

Error runHost(const std::string& configDir, bool noBrowser) {
  // A build whose translations do not parse must not start at all.
  auto catalog = control::MessageCatalog::load();
  if (!catalog) return catalog.error();
  const std::string stateDir = joinPath(configDir, kStateDirName);
  if (Error err = privatefs::EnsureDir(stateDir)) return err;

  const std::string lockPath = joinPath(stateDir, "session.lock");
  auto opened = openRegularFile(lockPath, O_RDONLY | O_CREAT);
  if (!opened) return opened.error();
  UniqueFd lock = std::move(*opened);
  // The kernel drops the lock when its holder dies, so a crash leaves no stale lock even though
  // the file stays. LOCK_NB turns a held lock into EWOULDBLOCK instead of a wait.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return reopen(joinPath(stateDir, "session.json"), noBrowser);
    return systemError("lock " + lockPath, errno);
  }

  Host host(stateDir, std::move(lock), std::move(*catalog));
  const Error result = host.run(noBrowser);
  const Error stopError = host.shutdown();
  // When both fail, the stop error is the one returned.
  return stopError ? stopError : result;
}

}  // namespace tavlin
