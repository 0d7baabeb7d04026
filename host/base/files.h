// Files of the state directory: private modes and atomic replacement, so a reader never sees
// a half-written file and no temporary file outlives the call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlin {

struct AtomicWriteOptions {
  // Name of the temporary file, with "*" standing for a random part ("session-*.tmp").
  std::string_view tempPattern;
  // Flush to stable storage before the rename (for files that must survive a power cut).
  bool sync = false;
};

// Writes `bytes` to a new temporary file in `dir` (mode 0600), closes it and renames it onto
// `dir`/`name`. The temporary file is removed on every way out.
Error writeFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes,
                      const AtomicWriteOptions& options);

// Writes all of `bytes` to `fd`, resuming after interruptions and partial writes; a failure
// reads "write <name>: <reason>".
Error writeAll(int fd, std::string_view bytes, std::string_view name);

// Files of the state directory are small; anything larger was put there by someone else.
constexpr size_t kMaxStateFileBytes = 1 << 16;

// Opens `path` (with `flags`, such as O_RDONLY or O_RDONLY | O_CREAT) as a regular file: never
// through a symbolic link, never waiting on a FIFO or device, and refusing anything that is not
// a regular file.
Result<UniqueFd> openRegularFile(const std::string& path, int flags);

// The whole content of a regular file of at most `maxBytes`, opened as openRegularFile does.
Result<std::string> readFile(const std::string& path, size_t maxBytes = kMaxStateFileBytes);

// Removes a file; a file that does not exist is not an error.
Error removeIfExists(const std::string& path);

// Joins two path parts with exactly one "/".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tavlin
