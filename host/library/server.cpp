/*
 * Runs one Navidrome for one music folder as a child process and speaks to it over HTTPS on
 * 127.0.0.1. The launch verifies the folder's identity, prepares the data and session directories,
 * passes the settings to a watchdog child through a pipe and polls until the server answers under
 * its random path prefix. After that, an account can be claimed or checked, requests are forwarded
 * to the server, and a song's file is looked up directly in Navidrome's database. These later
 * calls rely on the settings, pinned root and folder device and inode recorded at launch.
 */
#include "library/server.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/child_process.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "base/url_text.h"
#include "library/directory_id.h"
#include "library/tls.h"
#include "subsonic/envelope.h"
#include "net/listen.h"
#include "privatefs/dir.h"

extern char** environ;

namespace tavlin::library {
namespace {

// Bounds the bodies read by request(); RoundTrip uses its caller's reader instead, so forwarded
// answers do not fall under this limit.
constexpr size_t kMaxAnswer = 65536;
constexpr auto kPollInterval = std::chrono::milliseconds(150);

const char* const kNotStarted = "폴더용 Navidrome이 실행되지 않았습니다. 폴더 읽기 권한을 확인하세요.";
const char* const kTimedOut = "폴더용 Navidrome 시작 시간이 초과됐습니다.";
const char* const kAccountUnverified = "저장한 음악 계정을 확인할 수 없습니다. 음악 폴더 설정을 다시 여세요.";

// The ping without credentials is refused by a working Navidrome in its own envelope: the sign
// that it serves under the prefix.
bool readyAnswer(const Result<Server::Answer>& answer) {
  if (!answer || answer->status != 200) return false;
  const auto envelope = subsonic::readEnvelope(answer->body, {});
  return envelope && envelope->fromNavidrome() && envelope->failed();
}

// Asks the Navidrome program itself, through its "user list" command under the same settings,
// whether the data directory holds an administrator. One entry that is not an object rejects the
// whole list, while a missing "Admin" merely counts as false. An empty list therefore leads to the
// request to set up an account.
Error checkSavedAccount(const Context& context, const childConfig& cfg) {
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
  auto cmd = command(cfg, inherited);
  if (!cmd) return cmd.error();
  cmd->args = {"user", "list", "--format", "json"};
  std::string out;
  if (runCommand(context, std::move(*cmd), {.capturedStdout = &out})) return newError(kAccountUnverified);
  auto parsed = parseJson(out);
  if (!parsed || !parsed->is_array()) return newError(kAccountUnverified);
  bool admin = false;
  for (const Json& user : *parsed) {
    if (!user.is_object()) return newError(kAccountUnverified);
    admin = admin || memberBool(user, "Admin").value_or(false);
  }
  return admin ? Error() : newError("서버 계정을 먼저 설정하세요.");
}

// Removes a directory tree when it goes out of scope, unless released.
struct RemoveOnFailure {
  std::string path;
  ~RemoveOnFailure() {
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

}  // namespace

// Normalises by text alone, without touching the file system or resolving symbolic links.
// "/a/./b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c". An empty path gives
// ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with("/");
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes size() because a trailing slash leaves `start` there: for "a/" the last
  // part is empty and is skipped.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // Only a real name can be cancelled by "..". A relative path keeps its leading ones, so
      // "../../x" stays as it is, while at the root they vanish and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// With `resume` the folder must already have its key and an administrator; without it a missing
// key is created. A server that is returned has already answered a ping.
Result<std::unique_ptr<Server>> Server::launch(const Context& context, const std::string& binary,
                                               const std::string& folder, const std::string& identity, bool resume,
                                               const std::string& dataDir, const std::string& libraryDir,
                                               const LaunchOptions& options) {
  // Opened as whatever it is now: the identity decides first, the type check follows.
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC));
  if (!folderFd) return fail(systemError("open " + folder, errno));
  auto id = DirectoryID(folderFd.get());
  if (!id) return fail(id.error());
  if (*id != identity) return fail(newError(kFolderUnverified));
  struct stat folderStat;
  // Taken from the descriptor whose identity was just compared, not from the path, so the device
  // and inode kept for later checks belong to that same directory even if the path is changed
  // meanwhile.
  if (::fstat(folderFd.get(), &folderStat) != 0) return fail(systemError("stat " + folder, errno));
  if (!S_ISDIR(folderStat.st_mode)) return fail(newError("음악 폴더를 확인하세요."));

  if (Error err = privatefs::EnsureDir(dataDir)) return fail(err);
  const std::string keyPath = joinPath(dataDir, "password.key");
  struct stat st;
  if (::stat(keyPath.c_str(), &st) != 0 && errno == ENOENT) {
    if (resume) return fail(newError("저장된 폴더 계정 키가 없습니다."));
    // A database is never paired with a new key: its stored passwords would become unreadable.
    const std::string dbPath = joinPath(dataDir, "navidrome.db");
    // Anything but a definite "no such file" refuses, since a database that cannot be examined may
    // still exist.
    if (::stat(dbPath.c_str(), &st) == 0 || errno != ENOENT) return fail(newError("기존 계정 키를 복원한 뒤 다시 시도하세요."));
    auto key = randomBytes(32);
    if (!key) return fail(key.error());
    // O_EXCL makes this fail if a key has appeared since the check above, instead of overwriting
    // it.
    UniqueFd fd(::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail(systemError("create " + keyPath, errno));
    if (Error err = writeAll(fd.get(), hexLower(*key), keyPath)) return fail(err);
  }

  auto suffix = randomBytes(8);
  if (!suffix) return fail(suffix.error());
  const std::string sessionDir = joinPath(libraryDir, "session-" + hexLower(*suffix));
  if (::mkdir(sessionDir.c_str(), 0700) != 0) return fail(systemError("mkdir " + sessionDir, errno));
  // Covers the early returns up to the spawn. Once cfg_ names the directory, the server's
  // destructor removes it too; whichever comes second finds nothing left to remove.
  RemoveOnFailure cleanup{sessionDir};

  auto root = makeTLS(sessionDir);
  if (!root) return fail(root.error());
  auto prefix = randomBytes(24);
  if (!prefix) return fail(prefix.error());
  // A port the system picks; Navidrome binds it once the listener here is closed again.
  auto listener = net::listenLoopback();
  if (!listener) return fail(listener.error());
  const uint16_t port = net::localPort(listener->get());
  listener->reset();

  std::unique_ptr<Server> server(new Server());
  server->cfg_ = {binary, folder, dataDir, std::to_string(port), "/" + hexLower(*prefix), sessionDir};
  server->folderDevice_ = folderStat.st_dev;
  server->folderInode_ = folderStat.st_ino;
  server->rootPem_ = *root;

  if (resume) {
    // Done before the child is spawned, so a resumed folder without an administrator never gets a
    // running server.
    if (Error err = checkSavedAccount(context, server->cfg_)) return fail(err);
  }

  // The watchdog copy of this program, whose standard input is our pipe: when it closes, the
  // watchdog stops Navidrome.
  auto child = ChildProcess::spawn({.program = options.childExecutable,
                                    .args = {"--library-child"},
                                    .in = Stream::pipe,
                                    .out = Stream::null,
                                    .err = Stream::null});
  if (!child) return fail(wrapf("start library child: %w", child.error()));
  server->pipe_ = child->takeStdin();
  server->child_.emplace(std::move(*child));
  cleanup.path.clear();  // from here on stop() removes the session directory

  // The pipe stays open after the settings are written, because closing it is the stop signal. The
  // child therefore cannot use the end of input to tell where the settings end.
  if (Error err = writeAll(server->pipe_.get(), encodeChildConfig(server->cfg_), "library child")) {
    server->stop();
    return fail(err);
  }

  // One limit for the whole start-up, not for each ping.
  auto [limited, cancel] = withTimeout(context, options.readyLimit);
  for (;;) {
    if (readyAnswer(server->request(limited, "GET", "/rest/ping.view?f=json&v=1.16.1&c=tavlin", "", ""))) {
      cancel();
      return server;
    }
    // Whichever comes first: the next poll, the limit, or the child's end.
    const bool ended = server->child_->wait(withTimeout(limited, kPollInterval).context).has_value();
    if (ended) {
      cancel();
      server->stop();
      return fail(newError(kNotStarted));
    }
    if (limited.done()) {
      cancel();
      server->stop();
      return fail(newError(kTimedOut));
    }
  }
}

Server::~Server() { stop(); }

// Repeated calls do nothing, and a server whose launch failed before the spawn is accepted as
// well. The pipe must close before the wait, since that is what makes the child end, and the
// session directory goes last because the child's TLS files were made there.
void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  pipe_.reset();  // the child sees the end of its input and interrupts Navidrome
  if (child_) child_->wait(Context::background());
  connections_->closeIdle();
  std::error_code ignored;
  if (!cfg_.SessionDir.empty()) std::filesystem::remove_all(cfg_.SessionDir, ignored);
}

// Shared by request, RoundTrip and place, so that they trust the same root, the one made for this
// session.
net::ClientOptions Server::transportOptions() const {
  net::ClientOptions options;
  options.pinnedRootPem = rootPem_;
  options.connectTimeout = std::chrono::seconds(3);
  options.headTimeout = std::chrono::seconds(30);  // the answer's headers must come within 30 s
  options.connections = connections_.get();
  options.connectionIdleLimit = std::chrono::seconds(60);
  return options;
}

std::string Server::url(std::string_view pathAndQuery) const {
  return "https://127.0.0.1:" + cfg_.Port + cfg_.Prefix + std::string(pathAndQuery);
}

// For the host's own calls. It does not consult ready(), which lets launch use it while the server
// is still starting.
Result<Server::Answer> Server::request(const Context& context, const std::string& method,
                                       const std::string& pathAndQuery, const std::string& contentType,
                                       const std::string& body) const {
  net::ClientRequest r;
  r.method = method;
  r.url = url(pathAndQuery);
  r.body = body;
  if (!contentType.empty()) r.headers.set("Content-Type", contentType);
  net::ClientOptions options = transportOptions();
  options.reader.maxBodyBytes = kMaxAnswer;
  auto answer = net::fetch(context, r, options);
  if (!answer) return fail(answer.error());
  return Answer{answer->status, std::move(answer->body)};
}

// Only a missing answer to createAdmin is an error; its status is ignored. The ping that follows
// decides whether the credentials work, so the same call serves a new folder and one that already
// has an account.
Error Server::claim(const Context& context, const std::string& username, const std::string& password) {
  const std::string create = dumpCompact(Json{{"username", username}, {"password", password}});
  if (!request(context, "POST", "/auth/createAdmin", "application/json", create)) {
    return newError("폴더 계정을 설정할 수 없습니다.");
  }
  // Encoding keeps the credentials from altering the form: a password "a&b=c" is sent as
  // "a%26b%3Dc" and adds no field.
  const std::string form = "c=tavlin&f=json&p=" + percentEncode(password, isUnreserved) +
                           "&u=" + percentEncode(username, isUnreserved) + "&v=1.16.1";
  auto answer = request(context, "POST", "/rest/ping.view", "application/x-www-form-urlencoded", form);
  // Status 200 is not proof of a login, because Subsonic reports refused credentials inside the
  // envelope of an ordinary 200 answer.
  if (answer && answer->status == 200) {
    if (auto parsed = parseJson(answer->body)) {
      const Json* envelope = findMember(*parsed, "subsonic-response");
      if (envelope != nullptr && memberString(*envelope, "status") == "ok") return Error();
    }
  }
  return newError("이 폴더의 계정을 확인할 수 없습니다. 기존 폴더라면 저장해 둔 아이디와 비밀번호를 입력하세요.");
}

// Looks the path up afresh each time, so a folder that was unmounted, or replaced by another under
// the same name, no longer matches.
bool Server::hasSelectedDirectory() const {
  struct stat st;
  return ::stat(cfg_.Folder.c_str(), &st) == 0 && st.st_dev == folderDevice_ && st.st_ino == folderInode_;
}

Error Server::ready() const {
  if (exited()) return newError("음악 서버가 종료됐습니다.");
  if (!hasSelectedDirectory()) {
    return newError("선택한 음악 폴더가 변경되었거나 연결이 끊겼습니다. 원래 폴더를 연결하거나 다시 선택하세요.");
  }
  return Error();
}

net::UpstreamPlace Server::place() const {
  const net::ClientOptions options = transportOptions();
  uint16_t port = 0;  // the launch chose it: decimal, never anything else
  std::from_chars(cfg_.Port.data(), cfg_.Port.data() + cfg_.Port.size(), port);
  return {.address = "127.0.0.1",
          .port = port,
          .pinnedRootPem = options.pinnedRootPem,
          .pathPrefix = cfg_.Prefix,
          .connectTimeout = options.connectTimeout};
}

// Keeps only the path and query of the caller's URL; scheme, host and port are replaced by this
// server's, and the prefix is put in front. The still-encoded forms are used so that an escaped
// "%2F" does not turn into a separator.
Result<net::ClientResponse> Server::RoundTrip(const Context& context, const net::ClientRequest& request,
                                              const net::ResponseReader& reader) {
  if (Error err = ready()) return fail(err);
  const auto parsed = parseAbsoluteURL(request.url);
  if (!parsed) return fail(newError("invalid request URL"));
  std::string pathAndQuery(parsed->encoded_path());
  if (parsed->has_query()) pathAndQuery += "?" + std::string(parsed->encoded_query());
  net::ClientRequest forwarded = request;
  forwarded.url = url(pathAndQuery);
  // Replaces any Host the caller set, so that the header agrees with the rewritten URL.
  forwarded.headers.set("Host", "127.0.0.1:" + cfg_.Port);
  net::ClientOptions options = transportOptions();
  options.reader = reader;
  return net::fetch(context, forwarded, options);
}

// Reads the database file directly, read-only, and accepts only a song that is not marked missing
// and whose library is the selected folder.
Result<std::string> Server::TrackPath(const Context& context, const std::string& songId) const {
  if (!hasSelectedDirectory()) return fail(newError(kFolderUnverified));
  sqlite3* db = nullptr;
  const std::string dbPath = joinPath(cfg_.Data, "navidrome.db");
  const int opened = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the result is checked, because SQLite usually hands out a handle even when
  // opening fails, and that handle must still be closed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> owned(db, sqlite3_close_v2);
  if (opened != SQLITE_OK) return fail(newError(std::string("open database: ") + sqlite3_errstr(opened)));
  // A stop of the caller interrupts a long query.
  Subscription interrupt = context.onDone([db] { sqlite3_interrupt(db); });

  static constexpr const char* kQuery =
      "SELECT media_file.path, library.path FROM media_file JOIN library ON library.id = media_file.library_id "
      "WHERE media_file.id = ? AND media_file.missing = 0";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kQuery, -1, &raw, nullptr) != SQLITE_OK) {
    return fail(newError(std::string("query: ") + sqlite3_errmsg(db)));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  sqlite3_bind_text(raw, 1, songId.c_str(), static_cast<int>(songId.size()), SQLITE_TRANSIENT);
  const int step = sqlite3_step(raw);
  if (step != SQLITE_ROW) {
    if (step != SQLITE_DONE) return fail(newError(std::string("query: ") + sqlite3_errmsg(db)));
    return fail(newError("track not found in managed library"));
  }
  // Copies the text at once, as SQLite's pointer lasts only until the statement moves on or is
  // finalized. NULL becomes "", which the checks below reject for the song.
  const auto text = [&](int column) {
    const auto* p = sqlite3_column_text(raw, column);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  const std::string song = text(0);
  const std::string libraryRoot = cleanPath(text(1));
  // The song must be relative and already in clean form. "Album/01.flac" passes; "a/../../b"
  // cleans to "../b" and differs. A leading ".." survives cleaning unchanged, hence the two
  // separate tests for it.
  const bool local = !song.empty() && !song.starts_with("/") && cleanPath(song) == song && song != ".." &&
                     !song.starts_with("../");
  // Only the database's side is cleaned, so "/music/" there matches "/music" here; cfg_.Folder
  // must already be in clean form.
  if (libraryRoot != cfg_.Folder || !local) return fail(newError("track is outside the selected folder"));
  return joinPath(libraryRoot, song);
}

}  // namespace tavlin::library
