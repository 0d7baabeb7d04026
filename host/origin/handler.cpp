#include "origin/handler.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "address/host_port.h"
#include "base/text.h"
#include "editor/edit_handler.h"
#include "subsonic/envelope.h"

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

// Subsonic's error code for a wrong user name, password or token.
constexpr int64_t kWrongLogin = 40;
// An envelope reporting an error is a few hundred bytes; answers up to this size are read.
constexpr size_t kEnvelopeBytes = 4096;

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
// (token or quoted string). The type and subtype as written (their case is free) when the text
// is one.
std::optional<std::string_view> mediaType(std::string_view text) {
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
  return type;
}

net::HttpResponse bare(int status) {
  net::HttpResponse r;
  r.status = status;
  return r;
}

net::HttpResponse notFound() { return net::textResponse(404, "404 page not found"); }
net::HttpResponse unavailable() { return net::textResponse(502, "Local music server unavailable"); }

net::HttpResponse tooManyFailedLogins(std::chrono::seconds wait) {
  net::HttpResponse r = net::textResponse(429, "Too many failed logins");
  r.headers.set("Retry-After", std::to_string(wait.count()));
  return r;
}

// Every envelope that reports an error names it ("error" in JSON, <error> in XML); most answers
// do not, and are not parsed at all.
bool namesAnError(std::string_view body) {
  constexpr std::string_view kWord = "error";
  return !std::ranges::search(body, kWord, [](char a, char b) { return (a | 0x20) == b; }).empty();
}

bool fitsAnEnvelope(std::string_view contentLength) {
  size_t length = 0;
  const auto [end, ec] = std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), length);
  return ec == std::errc() && end == contentLength.data() + contentLength.size() && length <= kEnvelopeBytes;
}

// Passes the music server's answer on while watching it for a failed login. An answer that can
// hold an envelope and is small is held back until it is whole, so that counting it and deciding
// whether it may still go out are one step even when a client's answers arrive together; longer
// ones go out as they come. Of a JSONP answer, whose callback is the caller's text of any
// length, the last bytes are kept and read at its end. Songs and pictures are never looked at.
class LoginWatch {
 public:
  // Without a throttle it only passes the answer on.
  LoginWatch(LoginThrottle* throttle, std::string_view peer, net::ResponseWriter& writer)
      : throttle_(throttle), peer_(peer), writer_(writer) {}

  bool head(int status, net::Headers headers) {
    const auto type = throttle_ != nullptr ? mediaType(headers.find("Content-Type").value_or("")) : std::nullopt;
    if (type) format_ = subsonic::formatOf(*type);
    status_ = status;
    headers_ = std::move(headers);
    const auto length = headers_.find("Content-Length");
    holding_ = format_ && (!length || fitsAnEnvelope(*length));
    return holding_ || release();
  }

  bool body(std::string_view chunk) {
    seen_ += chunk.size();
    keep(chunk);
    if (!holding_) return writer_.body(chunk);
    if (seen_ <= kEnvelopeBytes) return true;
    return release();
  }

  // The answer has ended whole.
  void finish() {
    const bool read = format_ && (seen_ <= kEnvelopeBytes || format_ == subsonic::Format::jsonp) && namesAnError(kept_);
    const auto envelope = read ? subsonic::readAnswer(*format_, kept_) : std::nullopt;
    const bool failedLogin = envelope && envelope->hasError && envelope->errorCode == kWrongLogin;
    if (throttle_ == nullptr) return;
    const auto blocked = throttle_->settle(peer_, failedLogin);
    if (!holding_) return;
    holding_ = false;
    if (blocked) return refuse(*blocked);
    send();
  }

  bool holdsBack() const { return holding_; }
  // The client has been answered (the head has gone out, or the refusal).
  bool answered() const { return started_ || refused_; }
  bool refused() const { return refused_; }

 private:
  // Lets out what was held, unless the address has used up its tries meanwhile.
  bool release() {
    holding_ = false;
    if (const auto blocked = throttle_ != nullptr ? throttle_->retryAfter(peer_) : std::nullopt) {
      refuse(*blocked);
      return false;
    }
    const bool going = send();
    if (format_ == subsonic::Format::jsonp) {
      if (kept_.size() > kEnvelopeBytes) kept_.erase(0, kept_.size() - kEnvelopeBytes);
    } else {
      kept_.clear();
    }
    return going;
  }

  // The head and the bytes held so far; false once the client is gone.
  bool send() {
    started_ = true;
    return writer_.head(status_, std::move(headers_)) && (kept_.empty() || writer_.body(kept_));
  }

  // The bytes held back, or the last ones of a JSONP answer.
  void keep(std::string_view chunk) {
    if (!format_) return;
    if (holding_ || seen_ <= kEnvelopeBytes) {
      kept_ += chunk;
    } else if (format_ == subsonic::Format::jsonp) {
      if (chunk.size() >= kEnvelopeBytes) {
        kept_.assign(chunk.substr(chunk.size() - kEnvelopeBytes));
      } else {
        kept_ += chunk;
        if (kept_.size() > kEnvelopeBytes) kept_.erase(0, kept_.size() - kEnvelopeBytes);
      }
    }
  }

  void refuse(std::chrono::seconds wait) {
    refused_ = true;
    writer_.complete(tooManyFailedLogins(wait));
  }

  LoginThrottle* const throttle_;
  const std::string_view peer_;
  net::ResponseWriter& writer_;
  std::optional<subsonic::Format> format_;
  int status_ = 0;
  net::Headers headers_;
  bool holding_ = false, started_ = false, refused_ = false;
  size_t seen_ = 0;
  std::string kept_;
};

// Forwards an admitted request and streams the answer back, reading the music server's next
// piece only once the phone has room for it.
net::Task<void> forward(net::Upstream& upstream, LoginThrottle* throttle, net::HttpRequest& request,
                                     net::LoopWriter& writer) {
  if (request.bodyTooLarge) {
    writer.complete(unavailable());
    co_return;
  }
  net::UpstreamRequest out;
  out.method = request.method;
  out.target = request.target;
  if (request.method == "POST") {
    out.headers.add("Content-Type", std::string(kFormType));
    out.body = std::move(request.body);
  }
  for (const auto& [name, value] : request.headers.all()) {
    for (const std::string_view wanted : kForwardedFields) {
      if (equalFold(name, wanted)) out.headers.add(std::string(wanted), value);
    }
  }
  LoginWatch watch(throttle, request.peerAddress, writer);
  net::UpstreamReader reader;
  reader.onHead = [&](int status, net::Headers headers) {
    // A redirect would lead the phone somewhere we never checked; an interim answer is no answer.
    if (status < 200 || (status >= 300 && status < 400 && status != 304)) return false;
    for (const std::string_view name : kStrippedFields) headers.remove(name);
    return watch.head(status, std::move(headers));
  };
  reader.onBody = [&](std::string_view piece) -> net::Task<bool> {
    // Room for the piece, and for the envelope the watch may let out with it while it holds one.
    const bool room = co_await writer.room(piece.size() + (watch.holdsBack() ? kEnvelopeBytes : 0));
    if (!room) co_return false;
    co_return watch.body(piece);
  };
  const Error failed = co_await upstream.call(request.context, out, reader);
  if (!failed) {
    // What the watch held back goes out now; the count is settled even when the phone left.
    if (watch.holdsBack()) co_await writer.room(kEnvelopeBytes);
    watch.finish();
    co_return;
  }
  if (!watch.answered()) {
    writer.complete(unavailable());
  } else if (!watch.refused()) {
    // A refusal is a whole answer; anything else that broke off must look cut.
    writer.abort();
  }
}

// A loop's client to where a transport sends, behind the transport's own check.
class TransportClient final : public net::Upstream {
 public:
  TransportClient(const net::Transport& transport, const net::LoopExecutor& loop)
      : TransportClient(transport, loop, transport.place()) {}

  net::Task<Error> call(const Context& context, const net::UpstreamRequest& request,
                                     const net::UpstreamReader& reader) override {
    if (Error err = transport_.ready()) co_return err;
    co_return co_await client_.call(context, request, reader);
  }

 private:
  TransportClient(const net::Transport& transport, const net::LoopExecutor& loop, net::UpstreamPlace place)
      : transport_(transport),
        client_(loop, {.address = std::move(place.address),
                       .port = place.port,
                       .pathPrefix = std::move(place.pathPrefix),
                       .pinnedRootPem = std::move(place.pinnedRootPem),
                       .connectTimeout = place.connectTimeout}) {}

  const net::Transport& transport_;
  net::UpstreamClient client_;
};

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

namespace {

// Where a request goes: refused from what it says alone, to the editor, or to the music server.
struct Verdict {
  enum Kind { refuse, edit, forward } kind;
  net::HttpResponse refusal;
};

struct Judge {
  std::string name;
  editor::Editor* editor = nullptr;
  LoginThrottle* throttle = nullptr;

  // Whether the request is for the editor's path (where it is mounted), whatever else it says.
  bool forEditor(const net::HttpRequest& request) const {
    if (editor == nullptr) return false;
    const auto path = plainPath(request.target);
    return path && *path == editor::kEditorPath;
  }

  Verdict operator()(const net::HttpRequest& request) const {
    const auto refuse = [](net::HttpResponse r) { return Verdict{Verdict::refuse, std::move(r)}; };
    if (!hostNames(request.headers.find("Host").value_or(""), name)) return refuse(notFound());
    const auto path = plainPath(request.target);
    if (!path) return refuse(notFound());
    if (editor != nullptr && *path == editor::kEditorPath) return {Verdict::edit, {}};
    if (!allowedPath(*path)) return refuse(notFound());
    if (const auto wait = throttle != nullptr ? throttle->retryAfter(request.peerAddress) : std::nullopt) {
      return refuse(tooManyFailedLogins(*wait));
    }
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
      net::HttpResponse refused = bare(405);
      refused.headers.set("Allow", "GET, HEAD, POST");
      return refuse(std::move(refused));
    }
    const auto postType = request.method == "POST" ? mediaType(request.headers.find("Content-Type").value_or("")) : std::nullopt;
    if (request.method == "POST" && (!postType || !equalFold(*postType, kFormType))) {
      return refuse(bare(415));
    }
    if (!request.headers.find("Upgrade").value_or("").empty()) return refuse(bare(400));
    return {Verdict::forward, {}};
  }
};

// The origin's handler on one event loop.
class OriginLoop final : public net::LoopHandler {
 public:
  OriginLoop(std::shared_ptr<const Judge> judge, std::unique_ptr<net::Upstream> upstream)
      : judge_(std::move(judge)), upstream_(std::move(upstream)) {}

  bool takes(const net::HttpRequest& request) const override { return !judge_->forEditor(request); }

  net::Task<void> serve(net::HttpRequest& request, net::LoopWriter& writer) override {
    Verdict verdict = (*judge_)(request);
    if (verdict.kind == Verdict::forward) {
      co_await forward(*upstream_, judge_->throttle, request, writer);
      co_return;
    }
    // The editor's requests are not taken here.
    writer.complete(verdict.kind == Verdict::refuse ? std::move(verdict.refusal) : notFound());
  }

 private:
  const std::shared_ptr<const Judge> judge_;
  const std::unique_ptr<net::Upstream> upstream_;
};

}  // namespace

Upstreams upstreamsOf(const net::Transport& transport) {
  return [&transport](const net::LoopExecutor& loop) -> std::unique_ptr<net::Upstream> {
    return std::make_unique<TransportClient>(transport, loop);
  };
}

OriginHandling originHandling(std::string name, editor::EditSource source, Upstreams upstreams, editor::Editor* editor,
                              LoginThrottle* throttle) {
  auto judge = std::make_shared<const Judge>(Judge{.name = std::move(name), .editor = editor, .throttle = throttle});
  OriginHandling handling;
  handling.onLoop = [judge, upstreams = std::move(upstreams)](const net::LoopExecutor& loop) {
    return std::make_unique<OriginLoop>(judge, upstreams(loop));
  };
  handling.blocking = [judge, source = std::move(source)](net::HttpRequest& request, net::ResponseWriter& writer) {
    Verdict verdict = (*judge)(request);
    switch (verdict.kind) {
      case Verdict::refuse:
        return writer.complete(std::move(verdict.refusal));
      case Verdict::edit:
        return writer.complete(editor::serveEdit(*judge->editor, source, request));
      case Verdict::forward:
        // Forwarded calls are served on the loops.
        return writer.complete(notFound());
    }
  };
  return handling;
}

}  // namespace tavlin::origin
