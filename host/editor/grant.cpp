/*
 * Turns grant text into a Grant and back, checks a presented key against the stored digests, and
 * maps a path from the music server to one relative to the granted folder. The mapping works on
 * text alone and does not look at the file system: it refuses dot elements, normalizes, cuts off
 * originRoot and then vets what is left, element by element. parseGrant and serialize spell the
 * same member names, so a change to one needs the same change in the other.
 */
#include "editor/grant.h"

#include <openssl/crypto.h>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace tavlin::editor {

const Error ErrUnsupported = newError("unsupported");
const Error ErrUnavailable = newError("unavailable");

namespace {


bool driveLetter(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' && p[2] == '/';
}

// The parts are views into the argument, which must outlive them. Empty parts are kept: "/a//b"
// gives "", "a", "", "b".
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Go's path.Clean.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : split(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it. With nothing to remove it is dropped at a root and
      // kept otherwise: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result.append(out[i]);
  }
  return result.empty() ? "." : result;
}

std::string member(const Json& object, std::string_view key) {
  const Json* found = findMember(object, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string serverPath(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return clean(slashed);
}

bool absoluteServerPath(std::string_view path) { return path.starts_with('/') || driveLetter(path); }

std::string Grant::serialize() const {
  Json j = Json::object();
  j["root"] = root;
  j["originRoot"] = originRoot;
  j["digest"] = digest;
  j["identity"] = identity;
  if (!pairedDigests.empty()) j["pairedDigests"] = pairedDigests;
  return j.dump() + "\n";
}

bool Grant::matchesKey(std::string_view key) const {
  const std::string presented = sha256Hex(key);
  bool matched = false;
  const auto same = [&](const std::string& stored) {
    // Every digest is looked at in full, whatever matched before.
    const bool equal = stored.size() == presented.size() && CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
    matched = matched | equal;
  };
  same(digest);
  for (const std::string& d : pairedDigests) same(d);
  return matched;
}

Result<std::string> Grant::relative(std::string_view path) const {
  // After a leading slash, a backslash can be part of a file name; converting it would turn
  // "/m/a\b" into a different path, "/m/a/b".
  if (path.starts_with('/') && path.find('\\') != std::string_view::npos) return fail(ErrUnsupported);
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // Dot elements must be caught here: serverPath resolves them, so the later checks would no
  // longer see them.
  for (std::string_view part : split(slashed)) {
    if (part == "." || part == "..") return fail(ErrUnsupported);
  }
  const std::string server = serverPath(path);
  if (!absoluteServerPath(server)) return fail(ErrUnsupported);
  const size_t n = originRoot.size();
  // With originRoot "/music", n is 6: "/music/a.mp3" has its slash there and leaves "a.mp3",
  // "/music2/a.mp3" has a "2" there, and the folder itself is too short.
  if (server.size() <= n || server[n] != '/') return fail(ErrUnsupported);
  const std::string_view head = std::string_view(server).substr(0, n);
  // Drive paths match without regard to case, as Windows names do; others must match exactly.
  if (driveLetter(originRoot) ? !equalFold(head, originRoot) : head != originRoot) return fail(ErrUnsupported);
  const std::string rest = server.substr(n + 1);
  for (std::string_view part : split(rest)) {
    // The editor's own names are refused in any letter case. A colon can name a drive or a stream
    // on Windows, and a NUL would cut the path short in C calls.
    if (part.empty() || part == "." || part == ".." || equalFold(part, kTrashDir) ||
        (part.size() >= kStagingPrefix.size() && equalFold(part.substr(0, kStagingPrefix.size()), kStagingPrefix)) ||
        part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return fail(ErrUnsupported);
    }
  }
  // Local: not absolute, not empty, no element that leaves (checked above).
  if (rest.empty() || rest.front() == '/') return fail(ErrUnsupported);
  return rest;
}

std::optional<Grant> parseGrant(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Grant g{member(*parsed, "root"), member(*parsed, "originRoot"), member(*parsed, "digest"), member(*parsed, "identity"), {}};
  if (const Json* paired = findMember(*parsed, "pairedDigests"); paired != nullptr && paired->is_array()) {
    for (const Json& d : *paired) {
      if (d.is_string()) g.pairedDigests.push_back(d.get<std::string>());
    }
  }
  // 64 is the length of a SHA-256 digest in hex.
  if (!g.root.starts_with('/') || g.digest.size() != 64 || g.identity.empty()) return std::nullopt;
  return g;
}

}  // namespace tavlin::editor
