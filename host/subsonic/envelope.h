// The envelope every Subsonic answer comes in: {"subsonic-response": {"status", "version",
// "type", "serverVersion", "error": {"code", ...}, ...}}. One reader for the host's checks of
// Navidrome and for the app's ping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::subsonic {

struct Envelope {
  std::optional<std::string> status;         // "ok" or "failed"
  std::optional<std::string> version;        // the API version
  std::optional<std::string> type;           // the server program, "navidrome" for Navidrome
  std::optional<std::string> serverVersion;  // the server program's version
  bool hasError = false;
  // The error's code when it is an integer that fits; a code out of range is no known code.
  std::optional<int64_t> errorCode;

  bool failed() const { return status == "failed"; }
  bool fromNavidrome() const;  // the type, without regard to letter case
};

struct ReadOptions {
  // Keys as written (the app) or without regard to letter case (the host's JSON convention).
  bool exactKeys = false;
  // A member of another type than the envelope's makes the whole answer unreadable; without
  // this it only counts as absent.
  bool strictTypes = false;
};

// The envelope of an answer body; none when the body is not one JSON value holding an
// envelope object (or, with strictTypes, when a member has the wrong type).
std::optional<Envelope> readEnvelope(std::string_view body, ReadOptions options);

// The formats a phone may ask its answers in ("f"): XML unless it asks otherwise, JSON, or JSONP
// (the JSON envelope passed to a callback the phone names).
enum class Format { xml, json, jsonp };

// The format an answer's media type (without parameters, in any letter case) says it is in; none
// for anything that cannot hold an envelope (songs, pictures, plain text).
std::optional<Format> formatOf(std::string_view mediaType);

// The envelope of an answer in `format`. XML: the <subsonic-response> element's attributes and
// its <error code>. JSONP: the envelope is found from the end, since the callback before it is
// the caller's own text of any length; `body` may therefore be only the last part of a long
// answer. JSON keys as readEnvelope reads them by default.
std::optional<Envelope> readAnswer(Format format, std::string_view body);

}  // namespace tavlin::subsonic
