/*
 * Edits tags of music files and moves deleted ones to the trash, without writing into the music
 * file itself. editTags changes the working copy, reads it back to compare, then fills a staging
 * file beside the music file and renames it over the original. Both editTags and trash take the
 * stat result from the earlier inspection and call unchanged just before their rename, so nothing
 * slow lies between check and move. ErrStale reports a path that no longer leads to the inspected
 * file, ErrUnsupported a kind of file or tag change that is refused, ErrUnavailable a step the
 * system did not carry out.
 */
#include "editor/file_safety.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace tavlin::editor {

const Error ErrStale = newError("stale");

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// 16 random bytes give 32 hex digits, used for the name of a trash folder or of a staging file.
Result<std::string> nonce() {
  auto bytes = randomBytes(16);
  if (!bytes) return fail(ErrUnavailable);
  return hexLower(*bytes);
}

// Removes the staging file through the root unless it has become the music file.
struct StagingFile {
  // Held by reference, so the ConfinedDir must outlive this object. An empty path means that there
  // is no file to remove.
  const ConfinedDir& root;
  std::string path;
  bool kept = false;
  ~StagingFile() {
    if (!kept && !path.empty()) ::unlinkat(root.fd(), path.c_str(), 0);
  }
};

}  // namespace

bool writableFormat(std::string_view path) {
  static constexpr std::string_view kFormats[] = {".wv",  ".mp3", ".mp4", ".m4a", ".m4b", ".aac",  ".wav",
                                                  ".aif", ".dff", ".oga", ".ogg", ".tta", ".wma",  ".ape",
                                                  ".dsf", ".mpc", ".spx", ".aiff", ".flac", ".opus"};
  // The folders are cut off first, so that a dot in one of them does not count: "dir.mp3/file" has
  // no extension, and "dir.v1/x.ogg" has ".ogg".
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = asciiLower(name.substr(dot));
  return std::find(std::begin(kFormats), std::end(kFormats), extension) != std::end(kFormats);
}

// Hashes the same bytes it writes, so the digest describes the copy without a second read. A
// negative `to` means hashing alone. Reading starts at the current offset of `from`.
Result<std::string> copyWithDigest(const Context& context, int from, int to) {
  Sha256 digest;
  char buffer[65536];
  for (;;) {
    // Checked before each block of at most 64 KiB, also after an interrupted read, so a long copy
    // stops soon after the context ends.
    if (context.done()) return fail(context.err());
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", errno));
    }
    if (n == 0) return digest.finishHex();
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    digest.update(chunk);
    if (to >= 0) {
      if (Error err = writeAll(to, chunk, "copy")) return fail(err);
    }
  }
}

Result<std::string> checksum(int fd) { return copyWithDigest(Context::background(), fd, -1); }

Error regularPath(const ConfinedDir& root, const std::string& path) {
  size_t end = 0;
  // Each round looks at a longer prefix: for "Artist/Album/x.flac" these are "Artist",
  // "Artist/Album" and the whole path. AT_SYMLINK_NOFOLLOW covers just the last element of a
  // lookup, so the ones before it need their own round.
  do {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    const bool last = end == std::string::npos;
    struct stat st;
    if (::fstatat(root.fd(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrStale;
    if (S_ISLNK(st.st_mode)) return ErrUnsupported;
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return ErrUnsupported;
  } while (end != std::string::npos);
  return {};
}

Result<UniqueFd> openMusicFile(const ConfinedDir& root, const std::string& path) {
  // O_NOCTTY keeps a terminal device at this path from becoming the controlling terminal. Every
  // failed open, also one refused because of a link, is reported as ErrStale.
  auto fd = root.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(ErrStale);
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(ErrUnsupported);
  // Reads of the regular file then block as usual.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(systemError("fcntl " + path, errno));
  return std::move(*fd);
}

Error unchanged(const ConfinedDir& root, const std::string& path, const struct stat& earlier) {
  // Comes first so that a link or an odd file type is reported as ErrUnsupported rather than as a
  // changed file.
  if (Error err = regularPath(root, path)) return err;
  struct stat now;
  if (::fstatat(root.fd(), path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return ErrStale;
  const bool same = now.st_dev == earlier.st_dev && now.st_ino == earlier.st_ino && now.st_size == earlier.st_size &&
                    now.st_mtim.tv_sec == earlier.st_mtim.tv_sec && now.st_mtim.tv_nsec == earlier.st_mtim.tv_nsec;
  return same ? Error() : ErrStale;
}

Error trash(const ConfinedDir& root, const std::string& path, const struct stat& earlier) {
  const std::string trashDir(kTrashDir);
  // An existing entry is accepted here whatever it is; the lstat-like check that follows then
  // refuses a link or a file in its place.
  if (::mkdirat(root.fd(), trashDir.c_str(), 0700) != 0 && errno != EEXIST) return ErrUnavailable;
  struct stat st;
  if (::fstatat(root.fd(), trashDir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return ErrUnsupported;
  auto id = nonce();
  if (!id) return id.error();
  std::string dir = trashDir + "/" + *id;
  // Unlike the trash folder, this one must be new, so EEXIST is a failure too and two deletions
  // never share a folder.
  if (::mkdirat(root.fd(), dir.c_str(), 0700) != 0) return ErrUnavailable;
  // The file's own folders again below the nonce, so that the user can see where it was.
  const std::string parents = dirOf(path);
  if (parents != ".") {
    // Creates the levels from the top down, as mkdirat makes one at a time: for "Artist/Album"
    // first "Artist", then "Artist/Album", both below the nonce.
    size_t at = 0;
    do {
      at = parents.find('/', at + 1);
      const std::string level = dir + "/" + parents.substr(0, at);
      if (::mkdirat(root.fd(), level.c_str(), 0700) != 0) return ErrUnavailable;
    } while (at != std::string::npos);
  }
  const std::string destination = dir + "/" + path + std::string(kDeletedSuffix);
  // Placed after all the folders are made, to keep the time between this check and the rename
  // short.
  if (Error err = unchanged(root, path, earlier)) return err;
  if (::renameat(root.fd(), path.c_str(), root.fd(), destination.c_str()) != 0) return ErrUnavailable;
  return {};
}

Error copyAttributes(int musicFd, int stagingFd, const struct stat& music) {
  struct stat staging;
  if (::fstat(stagingFd, &staging) != 0) return systemError("stat the staging file", errno);
  // Skipped when the owner already matches, because changing it usually needs privileges that the
  // process may not have.
  if ((staging.st_uid != music.st_uid || staging.st_gid != music.st_gid) &&
      ::fchown(stagingFd, music.st_uid, music.st_gid) != 0) {
    return systemError("give the staging file the music file's owner", errno);
  }
  // Extended attributes first: setting some of them needs the permission bits still open.
  const ssize_t listed = ::flistxattr(musicFd, nullptr, 0);
  // A file system without extended attributes has nothing to copy, so ENOTSUP is not an error.
  if (listed < 0 && errno != ENOTSUP) return systemError("list extended attributes", errno);
  if (listed > 0) {
    std::vector<char> names(static_cast<size_t>(listed));
    const ssize_t n = ::flistxattr(musicFd, names.data(), names.size());
    if (n < 0) return systemError("list extended attributes", errno);
    // The names come back to back, each ended by a NUL: "user.a" and "user.b" start at 0 and 7,
    // and the loop ends at 14.
    for (size_t at = 0; at < static_cast<size_t>(n); at += std::string_view(names.data() + at).size() + 1) {
      const char* name = names.data() + at;
      const ssize_t size = ::fgetxattr(musicFd, name, nullptr, 0);
      if (size < 0) return systemError(std::string("read extended attribute ") + name, errno);
      std::vector<char> value(static_cast<size_t>(size));
      // A length other than the one just asked for means that the attribute changed in between,
      // and the copy is given up.
      if (::fgetxattr(musicFd, name, value.data(), value.size()) != size ||
          ::fsetxattr(stagingFd, name, value.data(), value.size(), 0) != 0) {
        return systemError(std::string("copy extended attribute ") + name, errno);
      }
    }
  }
  if (::fchmod(stagingFd, music.st_mode & 0777) != 0) return systemError("set the staging file's mode", errno);
  const timespec times[2] = {music.st_atim, music.st_mtim};
  if (::futimens(stagingFd, times) != 0) return systemError("set the staging file's times", errno);
  if (::ftruncate(stagingFd, 0) != 0 || ::lseek(stagingFd, 0, SEEK_SET) != 0) {
    return systemError("empty the staging file", errno);
  }
  return {};
}

Result<std::string> editTags(const Context& context, const ConfinedDir& root, const std::string& path,
                             const std::string& workingCopy, const Properties& before, const struct stat& earlier,
                             const TagChanges& command) {
  Properties changes;
  const auto change = [&](const char* name, const std::optional<std::string>& field) {
    // An absent field gets no entry and must stay as it was. An empty one becomes an empty list,
    // which asks for the property to be removed.
    if (field) changes[name] = field->empty() ? std::vector<std::string>{} : std::vector<std::string>{*field};
  };
  change("TITLE", command.title);
  change("ARTIST", command.artist);
  change("ALBUM", command.album);
  if (writeTags(workingCopy, changes)) return fail(ErrUnsupported);
  auto after = readTags(workingCopy);
  if (!after) return fail(ErrUnsupported);
  // Exactly the asked change, and nothing else moved: TagLib may not carry every property of
  // every format through a write.
  for (const auto& [name, wanted] : changes) {
    const auto found = after->find(name);
    // A property missing after the write counts as an empty list, so a removal compares equal to
    // what was wanted.
    const std::vector<std::string> now = found == after->end() ? std::vector<std::string>{} : found->second;
    if (now != wanted) return fail(ErrUnsupported);
  }
  for (const auto& [name, was] : before) {
    if (changes.contains(name)) continue;
    const auto found = after->find(name);
    if (found == after->end() || found->second != was) return fail(ErrUnsupported);
  }
  // The loop above finds lost or altered properties; this one finds those that the write added
  // without being asked.
  for (const auto& [name, now] : *after) {
    if (!changes.contains(name) && !before.contains(name)) return fail(ErrUnsupported);
  }

  UniqueFd edited(::open(workingCopy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!edited) return fail(ErrUnavailable);
  auto id = nonce();
  if (!id) return fail(id.error());
  const std::string dir = dirOf(path);
  // The staging file lies in the music file's own folder, because a rename cannot cross file
  // systems. For "Artist/x.flac" the name starts with "Artist/" and the staging prefix.
  StagingFile staging{root, (dir == "." ? "" : dir + "/") + std::string(kStagingPrefix) + *id};
  auto stagingFd = root.open(staging.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!stagingFd) {
    // O_EXCL also fails when the name is already taken, and then the destructor must not delete a
    // file that was not created here.
    staging.path.clear();
    return fail(ErrUnavailable);
  }
  {
    // This descriptor serves for reading the attributes and is closed at the end of the block; the
    // content comes from the edited copy.
    auto music = openMusicFile(root, path);
    if (!music) return fail(music.error());
    if (copyAttributes(music->get(), stagingFd->get(), earlier)) return fail(ErrUnsupported);
  }
  auto digest = copyWithDigest(context, edited.get(), stagingFd->get());
  if (!digest) return fail(ErrUnavailable);
  // The data must be on disk before the rename gives it the music file's name. close is checked
  // because some file systems report write errors only there, and release() keeps the UniqueFd
  // from closing the descriptor a second time.
  if (::fsync(stagingFd->get()) != 0 || ::close(stagingFd->release()) != 0 || context.done()) return fail(ErrUnavailable);
  // Copying and syncing take time, so the original is compared again right before it is replaced.
  if (Error err = unchanged(root, path, earlier)) return fail(err);
  if (::renameat(root.fd(), staging.path.c_str(), root.fd(), path.c_str()) != 0) return fail(ErrUnavailable);
  // The staging name no longer exists after the rename, so the destructor has nothing to clean up.
  staging.kept = true;
  return *digest;
}

}  // namespace tavlin::editor
