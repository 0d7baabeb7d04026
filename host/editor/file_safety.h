// Changing music files without ever risking them: a tag edit goes to a private copy, is
// verified tag by tag, streamed into a staging file beside the music file that carries its
// owner, mode and extended attributes, and replaces the music file by one rename, and only if
// that is still exactly the file that was inspected. A deletion is a rename into the folder's
// trash. Every path goes through the confined folder handle, element by element.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "editor/editor.h"
#include "editor/tags.h"

namespace tavlin::editor {

// The protocol's third refusal: the file changed since it was inspected.
extern const Error ErrStale;

inline constexpr std::string_view kDeletedSuffix = ".tavlin-deleted";

// One of the 20 extensions whose tags are written.
bool writableFormat(std::string_view path);
// SHA-256 of what is left to read from `fd`, lower-case hex.
Result<std::string> checksum(int fd);
// Copies what is left to read from `from` to `to`, returning its SHA-256; stops with an error
// when the context ends.
Result<std::string> copyWithDigest(const Context& context, int from, int to);
// Every element an existing directory and the last a regular file, no symbolic link on the way.
Error regularPath(const ConfinedDir& root, const std::string& path);
// Opens the music file at `path` for reading. The open never blocks (a FIFO swapped in after
// regularPath looked would otherwise wait for a writer for ever) and the type is judged on the
// descriptor: anything but a regular file is ErrUnsupported, a missing one ErrStale.
Result<UniqueFd> openMusicFile(const ConfinedDir& root, const std::string& path);
// The path still leads to the file `earlier` describes (device, inode, size, modification time).
Error unchanged(const ConfinedDir& root, const std::string& path, const struct stat& earlier);
// Moves the file into ".tavlin-trash/<nonce>/<path>.tavlin-deleted"; nothing is removed.
Error trash(const ConfinedDir& root, const std::string& path, const struct stat& earlier);

struct TagChanges {
  std::optional<std::string> title, artist, album;  // present: set (empty: remove)
};

// Writes `changes` into the music file at `path` by way of `workingCopy` (a private copy of
// it, outside the folder) whose properties were `before`. Returns the new content digest.
Result<std::string> editTags(const Context& context, const ConfinedDir& root, const std::string& path,
                             const std::string& workingCopy, const Properties& before, const struct stat& earlier,
                             const TagChanges& changes);

// The music file's owner, group, permission bits, times and extended attributes onto the
// staging file, which is then emptied for the edited content.
Error copyAttributes(int musicFd, int stagingFd, const struct stat& music);

}  // namespace tavlin::editor
