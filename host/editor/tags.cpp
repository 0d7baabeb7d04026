/*
 * Reads a file's tags into a plain map of UTF-8 strings, and merges changes into the tags it
 * already has before saving them in place.
 */
#include "editor/tags.h"

#include <taglib/fileref.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

namespace tavlin::editor {
namespace {

std::vector<std::string> values(const TagLib::StringList& list) {
  std::vector<std::string> out;
  for (const TagLib::String& s : list) out.push_back(s.to8Bit(true));
  return out;
}

}  // namespace

Result<Properties> readTags(const std::string& path) {
  // The false skips the audio properties (length, bitrate), which tags do not need.
  TagLib::FileRef ref(path.c_str(), false);
  if (ref.isNull() || ref.file() == nullptr || !ref.file()->isValid()) return fail(newError("unreadable tags"));
  Properties out;
  const TagLib::PropertyMap map = ref.file()->properties();
  for (const auto& [name, list] : map) out[name.to8Bit(true)] = values(list);
  return out;
}

Error writeTags(const std::string& path, const Properties& changes) {
  TagLib::FileRef ref(path.c_str(), false);
  if (ref.isNull() || ref.file() == nullptr || !ref.file()->isValid()) return newError("unreadable tags");
  // Starts from the full existing map because setProperties replaces the whole set: a property
  // left out of it would be removed from the file.
  TagLib::PropertyMap map = ref.file()->properties();
  for (const auto& [name, list] : changes) {
    // Without the explicit encoding TagLib would take the bytes as Latin-1.
    const TagLib::String key(name, TagLib::String::UTF8);
    if (list.empty()) {
      map.erase(key);
      continue;
    }
    TagLib::StringList replacement;
    for (const std::string& v : list) replacement.append(TagLib::String(v, TagLib::String::UTF8));
    map.replace(key, replacement);
  }
  ref.file()->setProperties(map);
  if (!ref.file()->save()) return newError("tags not saved");
  return {};
}

}  // namespace tavlin::editor
