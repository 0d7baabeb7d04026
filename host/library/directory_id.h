// Folder identity: an opaque text naming one directory on one volume, stable across renames of
// its path and across restarts, so a path that now leads elsewhere is noticed.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin::library {

// The identity of an open directory.
Result<std::string> DirectoryID(int directoryFd);

}  // namespace tavlin::library
