/*
 * Keeps one folder grant in a file and hands out keys for it, of which only SHA-256 digests go
 * into the grant. Enable and AddKey both end in issueKey, which writes the file and then refreshes
 * the settings held in memory. mu_ covers changes to the grant and key checks, while settingsMu_
 * covers only the remembered pair. Where both are held, mu_ is taken first. Opening the granted
 * folder yields a ConfinedDir, whose later opens cannot leave it.
 */
#include "editor/editor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/random.h"
#include "library/directory_id.h"

namespace tavlin::editor {
namespace {

// A bare name gives "." and "/a" gives "/", so the result can always be used as a directory.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

Result<UniqueFd> ConfinedDir::open(const std::string& relative, int flags, mode_t mode) const {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode unless a file may be created, so the mode is dropped without
  // O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, fd_.get(), relative.c_str(), &how, sizeof how);
  if (fd < 0) return fail(systemError("open " + relative, errno));
  return UniqueFd(static_cast<int>(fd));
}

// Takes no lock itself: Settings calls it under settingsMu_ alone, the other methods here under
// mu_.
std::optional<Grant> Editor::load() const {
  auto text = readFile(file_);
  if (!text) return std::nullopt;
  return parseGrant(*text);
}

Result<ConfinedDir> Editor::openRoot(const Grant& grant) {
  UniqueFd fd(::open(grant.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(ErrUnavailable);
  ConfinedDir dir(std::move(fd));
  // The path must still lead, without any link, to the folder that was granted.
  if (resolved(grant.root) != grant.root) return fail(ErrUnsupported);
  auto self = dir.open(".", O_RDONLY | O_DIRECTORY);
  if (!self) return fail(ErrUnavailable);
  // The identity is read from the opened descriptor, not from the path, so it describes the very
  // folder that the returned handle uses.
  auto identity = library::DirectoryID(self->get());
  if (!identity || *identity != grant.identity) return fail(ErrUnsupported);
  return dir;
}

std::pair<std::string, std::string> Editor::Settings() {
  // Not under the edit lock, which an edit holds for as long as it runs, and without touching
  // the disk after the first time: the status, answered on an event loop, asks this.
  std::lock_guard guard(settingsMu_);
  if (!settings_) {
    const auto grant = load();
    // A missing or invalid grant is remembered too, as two empty strings, so the file is not tried
    // again until remember replaces them.
    settings_ = grant ? std::pair(grant->root, grant->originRoot) : std::pair<std::string, std::string>();
  }
  return *settings_;
}

void Editor::remember(std::pair<std::string, std::string> settings) {
  std::lock_guard guard(settingsMu_);
  settings_ = std::move(settings);
}

// Needs mu_ held by the caller. The key itself is returned once and cannot be recovered from the
// grant, which receives only the digest of its encoded text.
Result<std::string> Editor::issueKey(Grant& grant) {
  auto bytes = randomBytes(32);
  if (!bytes) return fail(bytes.error());
  std::string key = base64UrlEncode(*bytes);
  const std::string digest = sha256Hex(key);
  if (grant.digest.empty()) {
    grant.digest = digest;
  } else {
    grant.pairedDigests.push_back(digest);
  }
  if (Error err = writeFileAtomic(parentOf(file_), nameOf(file_), grant.serialize(),
                                  {.tempPattern = "editor-grant-*", .sync = true})) {
    return fail(err);
  }
  // Reached only after the write succeeded, so a failed write leaves the remembered settings as
  // they were.
  remember({grant.root, grant.originRoot});
  return key;
}

Result<std::string> Editor::Enable(const std::string& root, const std::string& originRoot) {
  std::lock_guard guard(mu_);
  if (!root.starts_with('/')) return fail(newError(kEnterAbsolutePath));
  const auto real = resolved(root);
  // A path that does not resolve becomes descriptor -1, so both failures give the same message.
  UniqueFd folder(real ? ::open(real->c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (!folder) return fail(newError(kCannotOpenFolder));
  struct stat st, parent;
  // The filesystem root is its own parent, with equal device and inode numbers, and is refused
  // this way however the path was spelled.
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || ::fstatat(folder.get(), "..", &parent, 0) != 0 ||
      (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino)) {
    return fail(newError(kChooseLibraryFolder));
  }
  auto identity = library::DirectoryID(folder.get());
  if (!identity) return fail(identity.error());
  const std::string server = serverPath(originRoot.empty() ? root : originRoot);
  if (!absoluteServerPath(server) || server == "/") return fail(newError(kCheckServerPath));
  // The grant is built anew instead of loaded, so digests from an earlier grant are not carried
  // over.
  Grant grant{*real, server, "", *identity, {}};
  return issueKey(grant);
}

Error Editor::Disable() {
  std::lock_guard guard(mu_);
  if (Error err = removeIfExists(file_)) return err;
  remember({});
  return Error();
}

Result<std::string> Editor::AddKey() {
  std::lock_guard guard(mu_);
  auto grant = load();
  if (!grant) return fail(newError(kAllowFolderFirst));
  if (!openRoot(*grant)) return fail(newError(kFolderChanged));
  // Counts only the paired digests; the one in grant.digest does not use up a place.
  if (grant->pairedDigests.size() >= kMaxPairedKeys) return fail(newError(kAllKeysIssued));
  return issueKey(*grant);
}

bool Editor::AcceptsKey(const std::string& key) {
  std::lock_guard guard(mu_);
  const auto grant = load();
  return grant && grant->matchesKey(key);
}

}  // namespace tavlin::editor
