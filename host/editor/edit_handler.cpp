/*
 * Answers HTTP requests that inspect, retag or trash one song in a granted music folder. serveEdit
 * checks the request and parses it into a Command, and execute carries it out and returns a
 * Snapshot or an error that becomes a status code. Before a change, execute asks the music server
 * whether the user is an administrator, finds the file and compares digests. A client has to
 * inspect first, because update and trash must repeat the revision that inspect returned. After a
 * change the server is asked to rescan, and the answer says whether its index has caught up.
 */
#include "editor/edit_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url_text.h"
#include "editor/file_safety.h"

namespace tavlin::editor {

// Compared with is() in serveEdit, which picks the HTTP status from them.
const Error ErrForbidden = newError("forbidden");
const Error ErrInvalid = newError("invalid");

namespace {

using std::chrono::seconds;

// Covers the server calls, the copying and the download of one command. The wait for the index has
// its own budget and is not counted here.
constexpr auto kBudget = seconds(300);
constexpr auto kIndexBudget = seconds(2);
constexpr auto kIndexPoll = std::chrono::milliseconds(250);
constexpr size_t kMaxReplyBytes = 8388608;
constexpr size_t kMaxField = 4096;
// The Subsonic error code for data that was not found. After a deletion it is the sign of success.
constexpr int kNotFound = 70;

// A Subsonic token login: the token is the MD5 of password and salt as 32 hex digits, so the
// password itself is not part of the command.
struct Auth {
  std::string user, token, salt;
};

// An absent title, artist or album leaves that tag alone. An empty artist or album is a request to
// clear it, so the two must not be merged.
struct Command {
  std::string action, id, revision;
  Auth auth;
  std::optional<std::string> title, artist, album;
};

// ---- reading the command -----------------------------------------------------------------------

bool blank(const std::string& s) { return trimSpace(s).empty(); }

// The object's members by their listed names (letter case ignored); none when another member,
// a repeated one or a wrong type is there. A null counts as absent.
std::optional<std::map<std::string, const Json*>> members(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return std::nullopt;
  std::map<std::string, const Json*> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const char* match = nullptr;
    for (const char* name : names) {
      if (equalFold(it.key(), name)) match = name;
    }
    if (match == nullptr || out.contains(match)) return std::nullopt;
    // Stored under the listed spelling, so "ID" is found as "id". The pointers lead into `object`,
    // which must outlive the map.
    if (!it->is_null()) out[match] = &*it;
  }
  return out;
}

// Only ever sets ok to false, so one flag can gather the result of many calls and be checked once
// at the end. An absent member is not an error.
std::optional<std::string> text(const std::map<std::string, const Json*>& m, const char* name, bool& ok) {
  const auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  if (!it->second->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->second->get<std::string>();
}

bool sized(const std::string& s) { return !s.empty() && s.size() <= 512; }

bool validField(const std::optional<std::string>& field, bool mayBeEmpty) {
  if (!field) return true;
  // The limit counts bytes, not characters: 4096 bytes hold about 1365 Hangul syllables of three
  // bytes each.
  if (field->size() > kMaxField || field->find('\0') != std::string::npos || field->find('\v') != std::string::npos) return false;
  // Empty passes only where clearing is allowed, while a value made of spaces alone is refused for
  // every field.
  return mayBeEmpty && field->empty() ? true : !blank(*field);
}

std::optional<Command> parseCommand(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return std::nullopt;
  auto top = members(*parsed, {"action", "id", "auth", "revision", "title", "artist", "album"});
  if (!top) return std::nullopt;
  bool ok = true;
  Command c;
  c.action = text(*top, "action", ok).value_or("");
  c.id = text(*top, "id", ok).value_or("");
  c.revision = text(*top, "revision", ok).value_or("");
  c.title = text(*top, "title", ok);
  c.artist = text(*top, "artist", ok);
  c.album = text(*top, "album", ok);
  const auto auth = top->find("auth");
  if (auth == top->end()) return std::nullopt;
  auto credentials = members(*auth->second, {"u", "t", "s"});
  if (!credentials) return std::nullopt;
  c.auth = {text(*credentials, "u", ok).value_or(""), text(*credentials, "t", ok).value_or(""),
            text(*credentials, "s", ok).value_or("")};
  // Wrong types have been replaced by empty strings up to here, so this must come before any value
  // is judged.
  if (!ok) return std::nullopt;
  // The command check.
  if (!sized(c.id) || !sized(c.auth.user) || !sized(c.auth.salt) || c.auth.token.size() != 32 ||
      c.auth.token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  if (!validField(c.title, false) || !validField(c.artist, true) || !validField(c.album, true)) return std::nullopt;
  const bool anyField = c.title || c.artist || c.album;
  // An inspect that carries a revision or a field is refused, not trimmed, so a mistyped action
  // cannot silently lose its changes.
  if (c.action == "inspect") return !anyField && c.revision.empty() ? std::optional(c) : std::nullopt;
  // The length of a SHA-256 in hex, the form that revisionOf produces. Whether it matches the song
  // is decided in execute.
  if (c.revision.size() != 64) return std::nullopt;
  if (c.action == "update") return anyField ? std::optional(c) : std::nullopt;
  if (c.action == "trash") return !anyField ? std::optional(c) : std::nullopt;
  return std::nullopt;
}

// ---- the music server ----------------------------------------------------------------------------

struct Reply {
  Json response;  // "subsonic-response"
  int errorCode = 0;
};

// Keeps references to the source and the login, so both must outlive it. It has no state of its
// own, and its calls can be made in any order.
class Server {
 public:
  Server(const EditSource& source, const Auth& auth) : source_(source), auth_(auth) {}

  net::ClientRequest request(const std::string& method, const std::vector<std::pair<std::string, std::string>>& extra) const {
    // The login goes into a POST body and not into the URL. Names and values are percent-encoded,
    // so an '&' or '=' in a user name cannot start another parameter.
    std::vector<std::pair<std::string, std::string>> form = {
        {"f", "json"}, {"c", "tavlin-connect-editor"}, {"v", "1.16.1"}, {"u", auth_.user}, {"t", auth_.token}, {"s", auth_.salt}};
    form.insert(form.end(), extra.begin(), extra.end());
    std::string body;
    for (const auto& [name, value] : form) {
      if (!body.empty()) body += '&';
      body += percentEncode(name, isUnreserved) + "=" + percentEncode(value, isUnreserved);
    }
    net::ClientRequest r{.method = "POST", .url = source_.origin + "/rest/" + method + ".view", .body = body};
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    return r;
  }

  // A call whose reply is the Subsonic envelope.
  Result<Reply> call(const Context& context, const std::string& method,
                     const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    net::ResponseReader reader;
    reader.maxBodyBytes = kMaxReplyBytes;
    auto answer = source_.transport->RoundTrip(context, request(method, extra), reader);
    // A truncated reply counts as no reply, because half an envelope could not be judged.
    if (!answer || answer->status != 200 || answer->bodyTruncated) return fail(ErrUnavailable);
    auto parsed = parseJson(answer->body);
    const Json* envelope = parsed ? findMember(*parsed, "subsonic-response") : nullptr;
    if (envelope == nullptr || !envelope->is_object()) return fail(ErrUnavailable);
    Reply reply{*envelope, 0};
    if (const Json* error = findMember(*envelope, "error"); error != nullptr) {
      if (const Json* code = findMember(*error, "code"); code != nullptr && code->is_number_integer()) {
        reply.errorCode = code->get<int>();
      }
    }
    const std::string status = memberString(*envelope, "status").value_or("");
    // A refusal is returned as a value with its error code, since refreshIndex needs to tell code
    // 70 from other refusals. Callers that need success wrap the call in required().
    if (status != "ok") return reply;  // the caller decides on a refusal (forbidden)
    if (!equalFold(memberString(*envelope, "type").value_or(""), "navidrome")) return fail(ErrUnsupported);
    return reply;
  }

  // The digest of the song as the server serves it, reading at most `limit` bytes.
  Result<std::string> download(const Context& context, const std::string& id, size_t limit) const {
    Sha256 digest;
    size_t received = 0;
    net::ResponseReader reader;
    reader.maxBodyBytes = limit;
    // Each chunk is hashed as it arrives, so the song is not collected here.
    reader.onBody = [&](std::string_view chunk) {
      received += chunk.size();
      digest.update(chunk);
      return true;
    };
    auto answer = source_.transport->RoundTrip(context, request("download", {{"id", id}}), reader);
    if (!answer || answer->status != 200) return fail(ErrUnavailable);
    return digest.finishHex();
  }

 private:
  const EditSource& source_;
  const Auth& auth_;
};

bool succeeded(const Reply& r) { return memberString(r.response, "status").value_or("") == "ok"; }

// Requires a successful reply; a refusal is "forbidden".
Result<Reply> required(Result<Reply> r) {
  if (!r) return r;
  if (!succeeded(*r)) return fail(ErrForbidden);
  return r;
}

bool flag(const Json& object, const char* name) {
  const Json* v = findMember(object, name);
  // Missing or not a boolean counts as false. An administrator must therefore be stated outright,
  // while a song without the directory or video mark is accepted.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string field(const Json& object, const char* name) { return memberString(object, name).value_or(""); }

// ---- the command ------------------------------------------------------------------------------

struct Snapshot {
  // The scan and index members are filled only after a change, and json() leaves them out while
  // they are unset.
  std::string id, title, artist, album, revision;
  bool canEdit = false, canDelete = false, deleted = false, scanPending = false;
  Json indexBefore = Json::object();
  std::string indexTitle, indexAlbumID;

  Json json() const {
    Json j = Json::object();
    j["id"] = id;
    j["title"] = title;
    j["artist"] = artist;
    j["album"] = album;
    j["canEdit"] = canEdit;
    j["canDelete"] = canDelete;
    j["revision"] = revision;
    if (deleted) j["deleted"] = true;
    if (scanPending) j["scanPending"] = true;
    if (!indexBefore.empty()) j["indexBefore"] = indexBefore;
    if (!indexTitle.empty()) j["indexTitle"] = indexTitle;
    if (!indexAlbumID.empty()) j["indexAlbumId"] = indexAlbumID;
    return j;
  }
};

std::string revisionOf(const std::string& id, const std::string& relative, const std::string& digest) {
  // The zero bytes keep the parts apart, so "ab" with "c" and "a" with "bc" give different hashes.
  // Moving the file or changing a byte of it changes the revision.
  return sha256Hex(id + std::string(1, '\0') + relative + std::string(1, '\0') + digest);
}

std::string joined(const Properties& tags, const char* name) {
  const auto it = tags.find(name);
  std::string out;
  if (it == tags.end()) return out;
  // Several values of one tag become one line: "A" and "B" give "A / B".
  for (const std::string& v : it->second) out += (out.empty() ? "" : " / ") + v;
  return out;
}

// A private directory for the working copy, removed with everything in it.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    // Errors are swallowed because a destructor must not throw. An empty path means that no
    // directory was made.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Absent from the album's listing (or its search) after a deletion.
bool absentFromAlbum(const Context& context, const Server& server, const std::string& albumID, const std::string& songID,
                     const std::string& title) {
  // True only when the absence is proved; a failed call or an odd reply gives false, and the
  // caller polls again.
  auto album = server.call(context, "getAlbum", {{"id", albumID}});
  if (!album) return false;
  // The album itself is gone, as can happen when its last song was deleted.
  if (!succeeded(*album)) return album->errorCode == kNotFound;
  const Json* a = findMember(album->response, "album");
  if (a == nullptr || field(*a, "id") != albumID) return false;
  const auto listed = [&](const Json* songs) {
    for (const Json& s : *songs) {
      const std::string id = s.is_object() ? field(s, "id") : "";
      // A song whose id cannot be read might be the deleted one, so it counts as listed.
      if (id.empty() || id == songID) return true;
    }
    return false;
  };
  if (const Json* songs = findMember(*a, "song"); songs != nullptr && songs->is_array()) return !listed(songs);
  // Without a song list, the reply must at least look like a real album, and a title is needed to
  // search for.
  if (field(*a, "name").empty() || findMember(*a, "songCount") == nullptr || title.empty()) return false;
  auto search = server.call(context, "search3", {{"query", title}, {"songCount", "100"}, {"albumCount", "0"}, {"artistCount", "0"}});
  if (!search || !succeeded(*search)) return false;
  const Json* result = findMember(search->response, "SearchResult3");
  const Json* songs = result != nullptr ? findMember(*result, "song") : nullptr;
  // A full page of 100 results may have cut the song off, so only a shorter page proves that it is
  // absent.
  return songs != nullptr && songs->is_array() && songs->size() < 100 && !listed(songs);
}

bool refreshIndex(const Server& server, const Command& c, const Json& song) {
  // Starts from the background context, so a command that used up most of its own budget still
  // gets the full two seconds here.
  auto [context, cancel] = withTimeout(Context::background(), kIndexBudget);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  auto scan = server.call(context, "startScan");
  if (!scan || !succeeded(*scan)) return false;
  for (;;) {
    // A failed poll is not final: the loop sleeps and asks again. With 250 ms between polls, two
    // seconds allow about eight.
    auto now = server.call(context, "getSong", {{"id", c.id}});
    if (now) {
      const Json* s = findMember(now->response, "song");
      const bool same = succeeded(*now) && s != nullptr && field(*s, "id") == c.id;
      if (c.action == "trash") {
        // The server may drop a deleted song or keep it marked as missing; either will do.
        if ((!succeeded(*now) && now->errorCode == kNotFound) || (same && flag(*s, "IsMissing"))) return true;
        const std::string albumID = field(song, "albumId");
        if (!albumID.empty() && absentFromAlbum(context, server, albumID, c.id, field(song, "title"))) return true;
      } else if (same) {
        bool caughtUp = true;
        for (const auto& [name, wanted] : {std::pair{"title", c.title}, std::pair{"artist", c.artist}, std::pair{"album", c.album}}) {
          if (!wanted) continue;
          const std::string indexed = field(*s, name);
          // For a cleared tag the server may show a text of its own, so any value other than the
          // former one counts. If "Old" was cleared, "Old" means not yet. A tag that was set must
          // match exactly.
          caughtUp = caughtUp && (wanted->empty() ? indexed != field(song, name) : indexed == *wanted);
        }
        if (caughtUp) return true;
      }
    }
    if (context.sleepFor(kIndexPoll)) return false;
  }
}

Result<Snapshot> execute(const Context& context, const Grant& grant, const EditSource& source, const Command& c) {
  const Server server(source, c.auth);
  // Permission is settled before any file is touched. The name in the reply must also be that of
  // the login, so another user's rights cannot be used.
  auto user = required(server.call(context, "getUser", {{"username", c.auth.user}}));
  if (!user) return fail(user.error());
  const Json* u = findMember(user->response, "user");
  if (u == nullptr || !flag(*u, "AdminRole") || !equalFold(field(*u, "username"), c.auth.user)) return fail(ErrForbidden);
  auto got = required(server.call(context, "getSong", {{"id", c.id}}));
  if (!got) return fail(got.error());
  const Json* songPtr = findMember(got->response, "song");
  if (songPtr == nullptr || !songPtr->is_object() || field(*songPtr, "id") != c.id || flag(*songPtr, "IsDir") ||
      flag(*songPtr, "IsVideo")) {
    return fail(ErrForbidden);
  }
  const Json song = *songPtr;

  // Begins as a failure, and one of the two branches replaces it.
  Result<std::string> relative = fail(ErrUnsupported);
  if (source.trackPath) {
    auto absolute = source.trackPath(context, c.id);
    if (!absolute) return fail(ErrUnavailable);
    // trackPath gives a path on this machine, so a copy of the grant takes its own root as the
    // origin root. Otherwise the path reported by the server is resolved with the grant unchanged.
    Grant local = grant;
    local.originRoot = serverPath(grant.root);
    relative = local.relative(*absolute);
  } else {
    relative = grant.relative(field(song, "path"));
  }
  if (!relative) return fail(ErrUnsupported);
  auto root = Editor::openRoot(grant);
  if (!root) return fail(root.error());
  if (Error err = regularPath(*root, *relative)) return fail(err);
  auto file = openMusicFile(*root, *relative);
  if (!file) return fail(file.error());
  struct stat status;
  // Taken from the open descriptor, so it describes the file that is digested and not whatever the
  // path may name later.
  if (::fstat(file->get(), &status) != 0) return fail(ErrUnavailable);

  const bool writable = writableFormat(*relative);
  bool canEdit = writable;
  std::string digest;
  Properties tags;
  WorkDir work;
  std::string workingCopy;
  // A trash command needs only the digest, so it skips the working copy and the tags.
  if (writable && c.action != "trash") {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-tags-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself and creates a directory that only this user
    // can enter.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(ErrUnavailable);
    work.path = pattern;
    workingCopy = work.path + "/song" + std::filesystem::path(*relative).extension().string();
    UniqueFd copy(::open(workingCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!copy) return fail(ErrUnavailable);
    // Copying and hashing in one pass ensures that the digest belongs to the very bytes in the
    // working copy.
    auto copied = copyWithDigest(context, file->get(), copy.get());
    // Closed by hand because a write error may surface only at close. release() keeps the
    // destructor from closing the descriptor a second time.
    if (!copied || ::close(copy.release()) != 0) return fail(ErrUnavailable);
    digest = *copied;
    auto read = readTags(workingCopy);
    // Unreadable tags make the song read-only, but an inspect still succeeds with the server's
    // texts.
    canEdit = read.has_value();
    if (read) tags = std::move(*read);
  } else {
    auto sum = checksum(file->get());
    if (!sum) return fail(ErrUnavailable);
    digest = *sum;
  }
  if (::close(file->release()) != 0) return fail(ErrUnavailable);

  Snapshot snapshot{c.id, field(song, "title"), field(song, "artist"), field(song, "album"), revisionOf(c.id, *relative, digest)};
  snapshot.canEdit = canEdit;
  snapshot.canDelete = true;
  // The file's own tags replace the server's texts, which may lag behind the file.
  if (canEdit && c.action != "trash") {
    snapshot.title = joined(tags, "TITLE");
    snapshot.artist = joined(tags, "ARTIST");
    snapshot.album = joined(tags, "ALBUM");
  }
  if (c.action == "inspect") return snapshot;
  // The song has changed since the client inspected it. Nothing has been written yet.
  if (c.revision != snapshot.revision) return fail(ErrStale);
  if (c.action == "update" && !canEdit) return fail(ErrUnsupported);
  // Reads one byte more than the local size: a longer song still gives a different digest, and an
  // unexpectedly huge one is not read to its end.
  auto served = server.download(context, c.id, static_cast<size_t>(status.st_size) + 1);
  if (!served) return fail(served.error());
  // The server must serve the same bytes as the local file; otherwise the path has led to a
  // different song.
  if (*served != digest) return fail(ErrStale);
  // The last check of the budget before the file is changed.
  if (context.done()) return fail(ErrUnavailable);

  if (c.action == "trash") {
    if (Error err = trash(*root, *relative, status)) return fail(err);
    snapshot = Snapshot{.id = c.id, .deleted = true};
  } else {
    auto newDigest = editTags(context, *root, *relative, workingCopy, tags, status, {c.title, c.artist, c.album});
    if (!newDigest) return fail(newDigest.error());
    // The new revision lets the client send another edit without a fresh inspect.
    snapshot.revision = revisionOf(c.id, *relative, *newDigest);
    if (c.title) snapshot.title = *c.title;
    if (c.artist) snapshot.artist = *c.artist;
    if (c.album) snapshot.album = *c.album;
  }
  // The change is already on disk, so an index that lags is reported and does not turn the answer
  // into an error.
  snapshot.scanPending = !refreshIndex(server, c, song);
  if (snapshot.scanPending) {
    if (c.action == "trash") {
      snapshot.indexAlbumID = field(song, "albumId");
      snapshot.indexTitle = field(song, "title");
    } else {
      // The old indexed value lets the client recognise an entry that is still out of date, since
      // a cleared field gives it no new text to compare.
      if (c.artist && c.artist->empty()) snapshot.indexBefore["artist"] = field(song, "artist");
      if (c.album && c.album->empty()) snapshot.indexBefore["album"] = field(song, "album");
    }
  }
  return snapshot;
}

net::HttpResponse errorAnswer(net::HttpResponse response, int status, const char* code) {
  // The response arrives with its headers set, and only status and body are replaced.
  response.status = status;
  response.body = Json({{"error", code}}).dump() + "\n";
  return response;
}

}  // namespace

net::HttpResponse serveEdit(Editor& editor, const EditSource& source, const net::HttpRequest& request) {
  // Taken before the grant is loaded and held until the return, so the lock covers the whole
  // command.
  auto lock = editor.lock();
  const auto grant = editor.load();
  if (!grant) return net::textResponse(404, "404 page not found");
  net::HttpResponse response;
  response.headers.set("X-Tavlin-Editor-Version", "1");
  response.headers.set("Content-Type", "application/json");
  response.headers.set("Cache-Control", "no-store");
  if (request.method != "POST" || request.target.find('?') != std::string::npos) {
    return errorAnswer(std::move(response), 405, "invalid");
  }
  const std::string authorization = request.headers.get("Authorization").value_or("");
  // The key is checked before the body is parsed. 7 is the length of "Bearer ".
  if (!authorization.starts_with("Bearer ") || !grant->matchesKey(std::string_view(authorization).substr(7))) {
    return errorAnswer(std::move(response), 401, "editorKeyRequired");
  }
  const std::string type = request.headers.get("Content-Type").value_or("");
  // Parameters after ';' are ignored, so "application/json; charset=utf-8" is accepted.
  if (!equalFold(trimSpace(std::string_view(type).substr(0, type.find(';'))), "application/json")) {
    return errorAnswer(std::move(response), 415, "invalid");
  }
  const auto command = request.bodyTooLarge || request.body.size() > kMaxCommandBytes ? std::nullopt : parseCommand(request.body);
  if (!command) return errorAnswer(std::move(response), 400, "invalid");

  auto [budget, cancel] = withTimeout(request.context, kBudget);
  auto snapshot = execute(budget, *grant, source, *command);
  cancel();
  if (!snapshot) {
    const Error& err = snapshot.error();
    if (is(err, ErrForbidden)) return errorAnswer(std::move(response), 403, "forbidden");
    if (is(err, ErrUnsupported)) return errorAnswer(std::move(response), 422, "unsupported");
    if (is(err, ErrStale)) return errorAnswer(std::move(response), 409, "stale");
    if (is(err, ErrInvalid)) return errorAnswer(std::move(response), 400, "invalid");
    // Any error not matched above, such as a failed disk or network step, is reported as
    // temporary.
    return errorAnswer(std::move(response), 503, "unavailable");
  }
  response.status = 200;
  response.body = snapshot->json().dump();
  return response;
}

}  // namespace tavlin::editor
