/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * target, and reads a file through a descriptor whose type is checked after opening. Failures come
 * back as Error values that name the operation and the path.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"
#include "base/unique_fd.h"

namespace tavlin {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

namespace {

Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, std::string_view pattern) {
  const size_t star = pattern.find('*');
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = randomBytes(8);
    if (!random) return fail(random.error());
    std::string name(pattern);
    // Eight random bytes become 16 hex digits. "session-*.tmp" takes them at the star, a pattern
    // without a star at its end.
    if (star == std::string_view::npos) {
      name += hexLower(*random);
    } else {
      name.replace(star, 1, hexLower(*random));
    }
    std::string path = joinPath(dir, name);
    // O_EXCL makes the open fail if the name exists, even as a link, so another process's file is
    // not overwritten. That case alone leads to a new random name.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) return std::pair{std::move(fd), std::move(path)};
    if (errno != EEXIST) return fail(systemError("create " + path, errno));
  }
  return fail(newError("create temporary file in " + dir + ": too many collisions"));
}

}  // namespace

Error writeAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write " + std::string(name), errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error writeFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes,
                      const AtomicWriteOptions& options) {
  auto temp = createTemp(dir, options.tempPattern);
  if (!temp) return temp.error();
  auto& [fd, tempPath] = *temp;
  // Declared after temp, so it is destroyed first and its reference to the path still holds when
  // unlink runs.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }  // after a successful rename there is nothing left
  } removeTemp{tempPath};

  Error err = writeAll(fd.get(), bytes, tempPath);
  if (!err && options.sync && ::fsync(fd.get()) != 0) err = systemError("sync " + tempPath, errno);
  // Closed by hand, whether or not the write succeeded, because close can itself report a failed
  // write and its result must be known before the rename makes the file visible.
  const int closed = ::close(fd.release());
  if (err) return err;
  if (closed != 0) return systemError("close " + tempPath, errno);
  const std::string target = joinPath(dir, name);
  if (::rename(tempPath.c_str(), target.c_str()) != 0) return systemError("rename " + target, errno);
  return Error();
}

Result<UniqueFd> openRegularFile(const std::string& path, int flags) {
  // Without following a link, and without waiting: opening a FIFO for reading blocks until a
  // writer comes, and a device such as /dev/zero never ends.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail(systemError("open " + path, errno));
  struct stat st;
  // Asking the descriptor, not the path, ties the check to the very file that was opened, even if
  // the path is replaced meanwhile. A directory can be opened for reading and is turned away here.
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(newError("open " + path + ": not a regular file"));
  return fd;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  auto fd = openRegularFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read " + path, errno));
    }
    if (n == 0) return out;
    // Tested before appending, so out never grows past maxBytes: with a limit of 4, four bytes
    // pass and a fifth fails.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return fail(newError("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Error removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove " + path, errno);
  return Error();
}

}  // namespace tavlin
