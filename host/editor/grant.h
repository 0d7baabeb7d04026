// The editing permission: the one folder phones may edit, how the music server's paths map into
// it, and the digests of the pairing keys phones present. Only digests are stored; a key is shown
// once, to whoever asked for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlin::editor {

inline constexpr size_t kMaxPairedKeys = 32;
// Names inside the folder that belong to the editor: the trash, and the staging files of edits.
inline constexpr std::string_view kTrashDir = ".tavlin-trash";
inline constexpr std::string_view kStagingPrefix = ".tavlin-edit-";

// The edit protocol's refusals: a request that can never succeed, and one that cannot now.
extern const Error ErrUnsupported;
extern const Error ErrUnavailable;

struct Grant {
  std::string root;        // resolved absolute path of the folder on this computer
  std::string originRoot;  // the same folder as the music server sees it (server path form)
  std::string digest;      // SHA-256 of the primary key, lower-case hex
  std::string identity;    // the folder identity when editing was turned on
  std::vector<std::string> pairedDigests;  // further keys, oldest first

  // The grant file's text: compact JSON with the keys in their fixed order, then a newline.
  std::string serialize() const;
  // The key's digest equals one of the grant's, compared in constant time over all of them.
  bool matchesKey(std::string_view key) const;
  // A path the music server reports, as a path inside `root`; ErrUnsupported otherwise.
  Result<std::string> relative(std::string_view serverPath) const;
};

// The grant in a file's text, when it is a valid one.
std::optional<Grant> parseGrant(std::string_view text);

// Backslashes as "/", then cleaned lexically as a slash-separated path.
std::string serverPath(std::string_view path);
// "/..." or a drive path such as "C:/...".
bool absoluteServerPath(std::string_view path);

}  // namespace tavlin::editor
