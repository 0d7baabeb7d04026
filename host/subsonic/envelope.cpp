/*
 * Turns a Subsonic answer body into an Envelope, whichever of the three formats it came in.
 * formatOf maps a media type to a format and readAnswer picks the reader for it; JSONP is stripped
 * of its call and goes through the same readEnvelope as JSON, while XML has its own reader. No
 * result means that no envelope was found, whereas a missing field only leaves its optional empty.
 */
#include "subsonic/envelope.h"

#include <charconv>
#include <limits>
#include <pugixml.hpp>

#include "base/json.h"
#include "base/text.h"

namespace tavlin::subsonic {
namespace {

// With exact keys, a null value counts as absent, so strictTypes does not object to it.
const Json* member(const Json& object, std::string_view key, const ReadOptions& options) {
  if (!options.exactKeys) return findMember(object, key);
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Keeps a missing attribute apart from an empty one, which value() alone would both give as "".
std::optional<std::string> attribute(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

std::optional<Envelope> readXml(std::string_view body) {
  pugi::xml_document document;
  // No DOCTYPE is read and no entity beyond XML's own is expanded.
  if (!document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "subsonic-response") return std::nullopt;
  Envelope out;
  out.status = attribute(root, "status");
  out.version = attribute(root, "version");
  out.type = attribute(root, "type");
  out.serverVersion = attribute(root, "serverVersion");
  // Looks at direct children only, so an error inside a song is ignored. When there is none, the
  // null node yields no code below.
  const pugi::xml_node error = root.child("error");
  out.hasError = static_cast<bool>(error);
  if (const auto code = attribute(error, "code")) {
    int64_t value = 0;
    const char* end = code->data() + code->size();
    const auto [at, ec] = std::from_chars(code->data(), end, value);
    // The whole text must be a number: "40x" parses as 40 but stops before the end, so it gives no
    // code.
    if (ec == std::errc() && at == end) out.errorCode = value;
  }
  return out;
}

// callback(<envelope>) with an optional semicolon. Inside JSON text a quote is always escaped,
// so the last `{"subsonic-response"` is where the envelope starts, whatever the callback holds.
std::optional<Envelope> readJsonp(std::string_view body) {
  std::string_view rest = trimSpace(body);
  if (rest.ends_with(';')) rest = trimSpace(rest.substr(0, rest.size() - 1));
  if (!rest.ends_with(')')) return std::nullopt;
  rest.remove_suffix(1);
  // The brace and the key must be adjacent, as the search allows no space between them.
  const size_t start = rest.rfind(R"({"subsonic-response")");
  if (start == std::string_view::npos) return std::nullopt;
  // Only the parenthesis is required, not a callback name, which is what lets a tail cut from a
  // long answer be read.
  const std::string_view before = trimSpace(rest.substr(0, start));
  if (before.empty() || before.back() != '(') return std::nullopt;
  return readEnvelope(rest.substr(start), {});
}

}  // namespace

std::optional<Format> formatOf(std::string_view mediaType) {
  // Compares the whole string, so "application/json; charset=utf-8" matches nothing; parameters
  // must be removed first.
  const auto is = [&](std::string_view type) { return equalFold(mediaType, type); };
  if (is("application/json")) return Format::json;
  if (is("application/xml") || is("text/xml")) return Format::xml;
  if (is("application/javascript") || is("text/javascript")) return Format::jsonp;
  return std::nullopt;
}

std::optional<Envelope> readAnswer(Format format, std::string_view body) {
  switch (format) {
    case Format::json:
      return readEnvelope(body, {});
    case Format::xml:
      return readXml(body);
    case Format::jsonp:
      return readJsonp(body);
  }
  return std::nullopt;
}

bool Envelope::fromNavidrome() const { return type && equalFold(*type, "navidrome"); }

std::optional<Envelope> readEnvelope(std::string_view body, ReadOptions options) {
  const auto parsed = parseJson(body);
  if (!parsed) return std::nullopt;
  const Json* envelope = member(*parsed, "subsonic-response", options);
  if (envelope == nullptr || !envelope->is_object()) return std::nullopt;

  Envelope out;
  // Collected rather than returned at once, so that a lenient read still fills the remaining
  // fields.
  bool wrongType = false;
  const auto text = [&](std::string_view key, std::optional<std::string>& into) {
    const Json* value = member(*envelope, key, options);
    if (value == nullptr) return;
    if (value->is_string()) {
      into = value->get<std::string>();
    } else {
      wrongType = true;
    }
  };
  text("status", out.status);
  text("version", out.version);
  text("type", out.type);
  text("serverVersion", out.serverVersion);
  if (const Json* error = member(*envelope, "error", options)) {
    out.hasError = error->is_object();
    wrongType = wrongType || !out.hasError;
    if (const Json* code = out.hasError ? member(*error, "code", options) : nullptr) {
      // Has to be asked first, since is_number_integer is also true for unsigned values.
      // 9223372036854775808 fits uint64_t but not int64_t, and is dropped here instead of wrapping
      // to a negative code.
      if (code->is_number_unsigned()) {
        const auto value = code->get<uint64_t>();
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out.errorCode = static_cast<int64_t>(value);
      } else if (code->is_number_integer()) {
        out.errorCode = code->get<int64_t>();
      } else {
        // Strings such as "40" and floating-point numbers such as 40.0 end up here.
        wrongType = true;
      }
    }
  }
  if (wrongType && options.strictTypes) return std::nullopt;
  return out;
}

}  // namespace tavlin::subsonic
