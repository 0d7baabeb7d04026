// Files of the state directory: private modes and atomic replacement, so a reader never sees
// a half-written file and no temporary file outlives the call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Removes a file; a file that does not exist is not an error.
Error removeIfExists(const std::string& path);

// Joins two path parts with exactly one "/".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tavlin
