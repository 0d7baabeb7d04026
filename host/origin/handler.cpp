#include "origin/handler.h"

#include <algorithm>
#include <array>

#include "address/host_port.h"
#include "base/text.h"
#include "editor/edit_handler.h"

namespace tavlin::origin {
namespace {

constexpr std::array<std::string_view, 26> kSubsonicPaths = {
    "/rest/ping.view",          "/rest/star.view",          "/rest/stream.view",
    "/rest/unstar.view",        "/rest/getSong.view",       "/rest/search3.view",
    "/rest/getAlbum.view",      "/rest/scrobble.view",      "/rest/getLyrics.view",
    "/rest/getArtists.view",    "/rest/getIndexes.view",    "/rest/getCoverArt.view",
    "/rest/getPlaylist.view",   "/rest/getStarred2.view",   "/rest/getPlaylists.view",
    "/rest/getAlbumList2.view", "/rest/getScanStatus.view", "/rest/getArtistInfo2.view",
    "/rest/updatePlaylist.view", "/rest/createPlaylist.view", "/rest/deletePlaylist.view",
    "/rest/getMusicFolders.view", "/rest/getSimilarSongs2.view", "/rest/getLyricsBySongId.view",
    "/rest/getMusicDirectory.view", "/rest/getOpenSubsonicExtensions.view",
};

// The phone's request fields the music server still sees: what makes seeking and caching work.
constexpr std::array<std::string_view, 6> kForwardedFields = {"If-Match",           "If-None-Match",
                                                              "If-Modified-Since",  "If-Unmodified-Since",
                                                              "If-Range",           "Range"};
// Answer fields that could send the phone elsewhere or follow it around.
constexpr std::array<std::string_view, 5> kStrippedFields = {"Location", "Refresh", "Alt-Svc", "Link", "Set-Cookie"};

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Characters a path holds unescaped: letters, digits and "-_.~$&+,/:;=@".
bool plainPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::ranges::all_of(s, tokenChar); }

// RFC 9110 §8.3.1: type "/" subtype *( OWS ";" OWS parameter ), the parameter a token "="
// (token or quoted string). True with the lower-cased type when the text is one.
std::optional<std::string> mediaType(std::string_view text) {
  const size_t semicolon = text.find(';');
  const std::string_view type = trimOWS(text.substr(0, semicolon));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) return std::nullopt;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
  while (!rest.empty()) {
    rest = trimOWS(rest);
    if (rest.empty()) break;
    const size_t equals = rest.find('=');
    if (equals == std::string_view::npos || !token(rest.substr(0, equals))) return std::nullopt;
    rest.remove_prefix(equals + 1);
    if (rest.starts_with('"')) {
      size_t at = 1;
      for (; at < rest.size() && rest[at] != '"'; ++at) {
        if (rest[at] == '\\') ++at;
      }
      if (at >= rest.size()) return std::nullopt;
      rest.remove_prefix(at + 1);
    } else {
      size_t at = 0;
      while (at < rest.size() && tokenChar(rest[at])) ++at;
      if (at == 0) return std::nullopt;
      rest.remove_prefix(at);
    }
    rest = trimOWS(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
  }
  return asciiLower(type);
}

net::HttpResponse bare(int status) {
  net::HttpResponse r;
  r.status = status;
  return r;
}

net::HttpResponse notFound() { return net::textResponse(404, "404 page not found"); }
net::HttpResponse unavailable() { return net::textResponse(502, "Local music server unavailable"); }

// Forwards an admitted request and streams the answer back.
void forward(const editor::EditSource& upstream, net::HttpRequest& request, net::ResponseWriter& writer) {
  if (request.bodyTooLarge) return writer.complete(unavailable());
  net::ClientRequest out;
  out.method = request.method;
  out.url = upstream.origin + request.target;
  if (request.method == "POST") {
    out.headers.add("Content-Type", std::string(kFormType));
    out.body = std::move(request.body);
  }
  for (const auto& [name, value] : request.headers.all()) {
    for (const std::string_view wanted : kForwardedFields) {
      if (equalFold(name, wanted)) out.headers.add(std::string(wanted), value);
    }
  }
  bool headSent = false;
  net::ResponseReader reader;
  reader.onHead = [&](int status, const net::Headers& headers) {
    // A redirect would lead the phone somewhere we never checked; an interim answer is no answer.
    if (status < 200 || (status >= 300 && status < 400 && status != 304)) return false;
    net::Headers passed = headers;
    for (const std::string_view name : kStrippedFields) passed.remove(name);
    headSent = true;
    return writer.head(status, std::move(passed));
  };
  reader.onBody = [&](std::string_view chunk) { return writer.body(chunk); };
  auto answer = upstream.transport->RoundTrip(request.context, out, reader);
  if (answer) return;
  if (!headSent) return writer.complete(unavailable());
  writer.abort();
}

}  // namespace

bool allowedPath(std::string_view path) { return std::ranges::find(kSubsonicPaths, path) != kSubsonicPaths.end(); }

bool hostNames(std::string_view host, std::string_view name) {
  std::string_view bare = host;
  const auto split = address::splitHostPort(host);
  std::string held;
  if (split && split->port == "443") {
    held = split->host;
    bare = held;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    bare = host.substr(1, host.size() - 2);
  }
  return !bare.empty() && equalFold(bare, name);
}

std::optional<std::string_view> plainPath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/') || !std::ranges::all_of(path, plainPathChar)) return std::nullopt;
  return path;
}

net::StreamHandler originHandler(std::string name, editor::EditSource upstream, editor::Editor* editor) {
  return [name = std::move(name), upstream = std::move(upstream), editor](net::HttpRequest& request,
                                                                           net::ResponseWriter& writer) {
    if (!hostNames(request.headers.get("Host").value_or(""), name)) return writer.complete(notFound());
    const auto path = plainPath(request.target);
    if (!path) return writer.complete(notFound());
    if (editor != nullptr && *path == editor::kEditorPath) return writer.complete(editor::serveEdit(*editor, upstream, request));
    if (!allowedPath(*path)) return writer.complete(notFound());
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
      net::HttpResponse refused = bare(405);
      refused.headers.set("Allow", "GET, HEAD, POST");
      return writer.complete(std::move(refused));
    }
    if (request.method == "POST" && mediaType(request.headers.get("Content-Type").value_or("")) != kFormType) {
      return writer.complete(bare(415));
    }
    if (!request.headers.get("Upgrade").value_or("").empty()) return writer.complete(bare(400));
    forward(upstream, request, writer);
  };
}

}  // namespace tavlin::origin
