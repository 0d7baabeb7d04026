// The desktop portal's folder chooser (org.freedesktop.portal.FileChooser on the session bus):
// the chooser of whatever desktop the user runs, GNOME, KDE or another, without knowing which.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"

namespace tavlin::library {

// When no chooser can be shown, or its answer is no local folder: the user types the path.
inline constexpr const char* kPickerUnavailable = "폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요.";

// The chosen folder's absolute path, "" when the user cancels, or no value when no usable portal
// answered (no session bus, no portal, one too old for folders, or the portal failed), so that
// the caller can try another chooser. An error only when the context ended or the portal's
// answer cannot be used as a local folder.
Result<std::optional<std::string>> pickWithPortal(const Context& context, const std::string& prompt);

}  // namespace tavlin::library
