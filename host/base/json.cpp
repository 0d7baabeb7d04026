/*
 * Wraps the JSON library so that malformed text gives an Error instead of an exception. Text
 * enters through parseJson, to which parseStrictObject adds a check of names and types, and the
 * typed reads rely on findMember for key matching and nulls.
 */
#include "base/json.h"

#include <algorithm>

#include "base/text.h"

namespace tavlin {

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // An exact key settles the search even when its value is null: {"HOST":"a","host":null} has no
    // "host".
    if (it.key() == key) return it->is_null() ? nullptr : &*it;
    // The first match that differs in case is only remembered, since an exact one may still
    // follow.
    if (folded == nullptr && equalFold(it.key(), key)) folded = &*it;
  }
  return (folded != nullptr && !folded->is_null()) ? folded : nullptr;
}

Result<Json> parseJson(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of its input, so "{}\0anything" would pass as
  // "{}". A raw NUL is never valid JSON (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return fail(newError("invalid JSON"));
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(newError("invalid JSON"));
  return value;
}

Result<Json> parseStrictObject(std::string_view text, std::span<const JsonField> fields) {
  auto value = parseJson(text);
  if (!value) return value;
  if (!value->is_object()) return fail(newError("expected a JSON object"));
  for (auto it = value->begin(); it != value->end(); ++it) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const JsonField& f) { return equalFold(f.name, it.key()); });
    if (field == fields.end()) return fail(newError("unknown field " + it.key()));
    // The type tags must be equal, so 1 or "true" is refused for a boolean, with no conversion.
    if (!it->is_null() && it->type() != field->type) return fail(newError("wrong type for " + it.key()));
  }
  return value;
}

std::string dumpCompact(const Json& value) {
  // Indent -1 keeps the text on one line, false leaves non-ASCII characters unescaped, and the
  // default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> memberString(const Json& object, std::string_view key) {
  const Json* v = findMember(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> memberBool(const Json& object, std::string_view key) {
  const Json* v = findMember(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace tavlin
