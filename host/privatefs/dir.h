// Private directories: owned by this account, mode exactly 0700, never a symbolic link.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin::privatefs {

// Creates `path` (and missing parents) with mode 0700, or checks an existing directory. An
// existing directory with the wrong owner or mode is refused, never re-moded.
Error EnsureDir(const std::string& path);

}  // namespace tavlin::privatefs
