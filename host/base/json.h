// JSON conventions of the host: records are read with keys matched regardless of letter case
// (unknown keys ignored), control bodies are read strictly, and output is compact in record order.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlin {

using Json = nlohmann::ordered_json;

// The member of `object` named `key`: an exact match first, else one that differs only in ASCII
// letter case. nullptr when absent, when `object` is not an object, or when the value is null
// (JSON null counts as absent).
const Json* findMember(const Json& object, std::string_view key);

// Parses exactly one JSON value followed by nothing but white space.
Result<Json> parseJson(std::string_view text);

// A member a strict record may hold: its name and the JSON type of a present value.
struct JsonField {
  std::string_view name;
  Json::value_t type;  // Json::value_t::string or Json::value_t::boolean
};

// Parses a request body that must be one JSON object whose members are all, regardless of letter
// case, among `fields` and of the declared type (null stands for absent).
Result<Json> parseStrictObject(std::string_view text, std::span<const JsonField> fields);
inline Result<Json> parseStrictObject(std::string_view text, std::initializer_list<JsonField> fields) {
  return parseStrictObject(text, std::span<const JsonField>(fields.begin(), fields.size()));
}

// Compact text, members in insertion order; invalid UTF-8 is replaced rather than thrown on.
std::string dumpCompact(const Json& value);

// Typed reads of an optional member; std::nullopt when absent or of another type.
std::optional<std::string> memberString(const Json& object, std::string_view key);
std::optional<bool> memberBool(const Json& object, std::string_view key);

}  // namespace tavlin
