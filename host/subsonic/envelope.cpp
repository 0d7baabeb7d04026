#include "subsonic/envelope.h"

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace tavlin::subsonic {
namespace {

const Json* member(const Json& object, std::string_view key, const ReadOptions& options) {
  if (!options.exactKeys) return findMember(object, key);
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

bool Envelope::fromNavidrome() const { return type && equalFold(*type, "navidrome"); }

std::optional<Envelope> readEnvelope(std::string_view body, ReadOptions options) {
  const auto parsed = parseJson(body);
  if (!parsed) return std::nullopt;
  const Json* envelope = member(*parsed, "subsonic-response", options);
  if (envelope == nullptr || !envelope->is_object()) return std::nullopt;

  Envelope out;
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
      if (code->is_number_unsigned()) {
        const auto value = code->get<uint64_t>();
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out.errorCode = static_cast<int64_t>(value);
      } else if (code->is_number_integer()) {
        out.errorCode = code->get<int64_t>();
      } else {
        wrongType = true;
      }
    }
  }
  if (wrongType && options.strictTypes) return std::nullopt;
  return out;
}

}  // namespace tavlin::subsonic
