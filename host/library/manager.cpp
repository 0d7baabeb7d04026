/*
 * Keeps the stored choice of music source and the Navidrome server running for it in step.
 * UseFolder() checks a folder, prepares and claims a server, writes selection.json and only then
 * replaces `active_`, so a failed switch to another folder leaves the old server and choice in
 * place. Source() starts from the stored choice, checks that it still names the same directory,
 * and launches without a download. The methods that touch `active_` hold `mu_` throughout,
 * including while a server starts; selected(), LoginSource() and folder() take no lock and work
 * from disk.
 */
#include "library/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "library/directory_id.h"
#include "library/install.h"
#include "privatefs/dir.h"

namespace tavlin::library {
namespace {

const char* const kFolderUnreadable = "음악 폴더를 읽을 수 없습니다. 폴더 권한을 확인하세요.";
const char* const kUnreadableSelection = "음악 폴더 설정을 읽을 수 없습니다. 다시 선택하세요.";

// realpath() follows symbolic links and needs the path to exist, so a missing folder already fails
// here.
Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(systemError("resolve " + path, errno));
  return std::string(buf);
}

// Lexically: `inner` equals `outer` or lies below it.
bool within(const std::string& outer, const std::string& inner) {
  // For `outer` "/a/b", the `inner` "/a/b/c" gives "c" and "/a/b" itself gives ".", both within;
  // "/a" gives ".." and "/a/x" gives "../x", both outside. A child named "..x" still counts as
  // within, because only ".." as a whole component is refused.
  const std::string rel = std::filesystem::path(inner).lexically_relative(outer).string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../") && !rel.starts_with("/");
}

}  // namespace

Manager::Manager(std::string libraryDir, ManagerOptions options) : dir_(std::move(libraryDir)), options_(std::move(options)) {}

Manager::~Manager() { Close(); }

Result<Manager::Selection> Manager::selected() const {
  auto text = readFile(joinPath(dir_, "selection.json"));
  if (!text) {
    // No file is the normal state before a folder is chosen and means the existing Navidrome. Any
    // other read failure is reported, so that an unreadable choice does not silently switch the
    // source.
    struct stat st;
    if (::stat(joinPath(dir_, "selection.json").c_str(), &st) != 0 && errno == ENOENT) return Selection{};
    return fail(text.error());
  }
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return fail(newError(kUnreadableSelection));
  Selection s{memberString(*parsed, "folder").value_or(""), memberString(*parsed, "identity").value_or("")};
  // This also refuses a missing or empty "folder", so an empty folder returned from here can only
  // mean that there is no selection file. A missing identity is let through, and LoginSource() and
  // Source() refuse it.
  if (!s.folder.starts_with("/")) return fail(newError(kUnreadableSelection));
  return s;
}

Result<std::string> Manager::LoginSource() const {
  auto s = selected();
  if (!s) return fail(s.error());
  if (s->folder.empty()) return std::string("existing");
  if (s->identity.empty()) return fail(newError(kFolderUnverified));
  // The NUL byte, which no path can contain, marks where the folder ends; without it "/a" with
  // "b1" and "/ab" with "1" would give the same digest. It is built as a one-character string
  // because the literal "\0" would append nothing.
  return sha256Hex(s->folder + std::string(1, '\0') + s->identity);
}

Result<Manager::Selection> Manager::folder(const std::string& path) const {
  if (!path.starts_with("/")) return fail(newError("음악 폴더의 전체 경로를 선택하세요."));
  auto resolved = resolve(path);
  if (!resolved) return fail(newError("음악 폴더를 찾을 수 없습니다."));
  auto stateDir = resolve(std::filesystem::path(dir_).parent_path().string());
  if (!stateDir) return fail(stateDir.error());
  // Both directions matter: the music folder may neither lie in the state directory nor contain
  // it, as a whole home directory would.
  if (within(*resolved, *stateDir) || within(*stateDir, *resolved)) {
    return fail(newError("Tavlin 설정 폴더와 분리된 음악 폴더를 선택하세요."));
  }
  // The type check, the listing and the identity all use this one descriptor, so they describe the
  // same directory even if the path is replaced meanwhile.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(newError("음악 폴더 읽기 권한이 필요합니다."));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(newError("파일이 아닌 음악 폴더를 선택하세요."));
  // One name read proves the folder can be listed; an empty folder is fine.
  const int listing = ::dup(fd.get());
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return fail(newError(kFolderUnreadable));
  }
  // "." and ".." come from the directory itself; a listing that fails right after them (a
  // process's mapped files without the right to trace it) is no readable folder.
  errno = 0;
  const dirent* entry = nullptr;
  while ((entry = ::readdir(dir)) != nullptr &&
         (std::string_view(entry->d_name) == "." || std::string_view(entry->d_name) == "..")) {
  }
  // readdir() returns null both at the end and on error, and only errno tells them apart. It has
  // to be read before closedir(), which may change it.
  const bool readable = entry != nullptr || errno == 0;
  ::closedir(dir);
  if (!readable) return fail(newError(kFolderUnreadable));
  auto identity = DirectoryID(fd.get());
  if (!identity) return fail(identity.error());
  return Selection{*resolved, *identity};
}

Result<std::shared_ptr<Server>> Manager::prepare(const Context& context, const Selection& selection, bool download) {
  if (Error err = privatefs::EnsureDir(dir_)) return fail(err);
  auto program = install(context, dir_, download, options_.release);
  if (!program) return fail(program.error());
  // The data directory depends on the folder's path alone, so choosing the same folder again finds
  // its earlier database and account. The digest also turns a path with slashes into a single
  // directory name.
  const std::string data = joinPath(joinPath(dir_, "libraries"), sha256Hex(selection.folder));
  auto server = Server::launch(context, *program, selection.folder, selection.identity, !download, data, dir_,
                               options_.launch);
  if (!server) return fail(server.error());
  // Shared ownership lets a caller of Source() keep the object after `active_` is reset; the
  // server is stopped by then, but the pointer stays valid.
  return std::shared_ptr<Server>(std::move(*server));
}

Error Manager::writeSelection(const Selection& selection) const {
  Json record;
  record["folder"] = selection.folder;
  if (!selection.identity.empty()) record["identity"] = selection.identity;
  return writeFileAtomic(dir_, "selection.json", dumpCompact(record) + "\n", {.tempPattern = ".selection-*"});
}

Error Manager::UseFolder(const Context& context, const std::string& path, const std::string& username,
                         const std::string& password) {
  const std::string user(trimSpace(username));
  // The limits count bytes: 1 to 128 for the trimmed name, 8 to 512 for the password, which is not
  // trimmed. Bad input returns before the lock and the disk are touched.
  if (user.empty() || user.size() > 128 || password.size() < 8 || password.size() > 512) {
    return newError("아이디와 8자 이상의 비밀번호를 입력하세요.");
  }
  std::lock_guard lock(mu_);
  auto chosen = folder(path);
  if (!chosen) return chosen.error();

  if (active_ && active_->config().Folder == chosen->folder) {
    // A healthy server for this folder only has to accept the account; nothing is launched or
    // written.
    if (!active_->exited() && active_->hasSelectedDirectory()) return active_->claim(context, user, password);
    // The old server has to go before prepare(), because the new one would use the same data
    // directory.
    active_->stop();
    active_.reset();
  }
  auto fresh = prepare(context, *chosen, /*download=*/true);
  if (!fresh) return fresh.error();
  // Until it becomes the source, a failure stops the new server and keeps the old one serving.
  if (Error err = (*fresh)->claim(context, user, password)) {
    (*fresh)->stop();
    return err;
  }
  if (!(*fresh)->hasSelectedDirectory()) {
    (*fresh)->stop();
    return newError(kFolderUnverified);
  }
  // The choice is written while the old server still runs, so if this fails, disk and memory both
  // keep naming the old source.
  if (Error err = writeSelection(*chosen)) {
    (*fresh)->stop();
    return err;
  }
  if (active_) active_->stop();
  active_ = *fresh;
  return Error();
}

Error Manager::UseExisting() {
  std::lock_guard lock(mu_);
  // The file goes first: if it cannot be removed, the folder server keeps running and still
  // matches the stored choice.
  if (Error err = removeIfExists(joinPath(dir_, "selection.json"))) return err;
  if (active_) active_->stop();
  active_.reset();
  return Error();
}

Result<std::shared_ptr<Server>> Manager::Source(const Context& context) {
  std::lock_guard lock(mu_);
  if (active_ && !active_->exited()) return active_;
  if (active_) {
    active_->stop();
    active_.reset();
  }
  auto stored = selected();
  if (!stored) return fail(stored.error());
  // A null pointer is a success here and tells the caller to use the existing Navidrome.
  if (stored->folder.empty()) return std::shared_ptr<Server>();
  if (stored->identity.empty()) return fail(newError(kFolderUnverified));
  auto current = folder(stored->folder);
  if (!current) return fail(current.error());
  // The path differs when a link in it now leads elsewhere; the identity differs when another
  // directory has taken the same path.
  if (current->folder != stored->folder || current->identity != stored->identity) return fail(newError(kFolderUnverified));
  auto server = prepare(context, *current, /*download=*/false);
  if (!server) return fail(server.error());
  active_ = *server;
  return active_;
}

void Manager::Close() {
  // Closing twice is harmless, which the destructor relies on after an explicit Close().
  std::lock_guard lock(mu_);
  if (active_) active_->stop();
  active_.reset();
}

}  // namespace tavlin::library
