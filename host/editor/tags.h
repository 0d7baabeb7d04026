// Tags through TagLib's property interface (upper-case names → lists of values). TagLib only
// ever opens the private working copy, never a file in the music folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavlin::editor {

using Properties = std::map<std::string, std::vector<std::string>>;

Result<Properties> readTags(const std::string& path);
// Sets each named property to its values (none: removed), leaving every other one as it is.
Error writeTags(const std::string& path, const Properties& changes);

}  // namespace tavlin::editor
