// Folder identity: an opaque text naming one directory on one volume, stable across renames of
// its path and across restarts, so a path that now leads elsewhere is noticed.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin::library {

// When the chosen folder's identity is unknown or no longer matches what its path leads to.
inline constexpr const char* kFolderUnverified = "선택한 음악 폴더를 확인할 수 없습니다. 원래 폴더를 연결하거나 다시 선택하세요.";

// The identity of an open directory.
Result<std::string> DirectoryID(int directoryFd);

}  // namespace tavlin::library
