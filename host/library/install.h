// Installing the pinned Navidrome release: download once, verify the archive and the program
// against built-in digests, and keep the program in the library directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "library/release.h"

namespace tavlin::library {

// The path of a verified Navidrome program. With `download` false the network is never used.
Result<std::string> install(const Context& context, const std::string& libraryDir, bool download,
                            const ReleaseSource& release = productionRelease(),
                            std::string_view platform = buildPlatform());

// Receives extracted bytes; returning an error ends the copy with it.
using ByteSink = std::function<Error(std::string_view)>;

// Copies the one archive member named exactly `member` (a regular file of at most 192 MiB) into
// `sink`. A member name ending in ".exe" means a ZIP archive, anything else a gzip-compressed tar.
Error extractBinary(int archiveFd, uint64_t archiveSize, std::string_view member, const ByteSink& sink);

}  // namespace tavlin::library
