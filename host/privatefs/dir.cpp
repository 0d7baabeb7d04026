/*
 * Creates a directory path one component at a time, then checks the final directory itself,
 * whether it was just made or already there.
 */
#include "privatefs/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tavlin::privatefs {

Error EnsureDir(const std::string& path) {
  if (path.empty() || path.front() != '/') return newError("expected an absolute private directory path");

  // Create each missing component with 0700; existing ones keep their mode.
  std::filesystem::path partial;
  // For "/a/b" this tries "/a" and then "/a/b". EEXIST also covers files and links, so the last
  // component still needs the check below.
  for (const auto& component : std::filesystem::path(path)) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return systemError("mkdir " + partial.string(), errno);
    }
  }

  struct stat st;
  // lstat does not follow a final symbolic link, so a link is refused as not being a directory.
  if (::lstat(path.c_str(), &st) != 0) return systemError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return newError("use a directory owned by this account with mode 0700");
  }
  return Error();
}

}  // namespace tavlin::privatefs
