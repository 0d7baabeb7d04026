// The request handling of the public origin: the only code that sees requests from the internet.
// It lets through exactly the Subsonic calls the phone needs, forwards them to the music server
// with a freshly built minimal header set, streams the answer back without the headers that
// could redirect or track the phone, and mounts the library editor on one fixed path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "editor/edit_handler.h"
#include "net/http_server.h"
#include "net/loop_executor.h"
#include "net/loop_handler.h"
#include "net/transport.h"
#include "net/upstream_client.h"
#include "origin/login_throttle.h"
#include "origin/server_options.h"

namespace tavlin::origin {

// How each event loop reaches the music server for the calls it forwards.
using Upstreams = std::function<std::unique_ptr<net::Upstream>(const net::LoopExecutor& loop)>;
// A client of the loop's own to where `transport` sends (the answer's head within 30 s, kept
// connections reused for 60 s, TCP keep-alive every 30 s), which asks the transport before each
// call whether it may go. `transport` outlives the clients.
Upstreams upstreamsOf(const net::Transport& transport);

// The request handling of the origin, for a server's options.
struct OriginHandling {
  // Every request but the editor's: refused from what it says alone, or forwarded to the music
  // server, on its connection's event loop, so that neither a flood nor a slow phone takes a thread.
  net::LoopHandlers onLoop;
  // The editor's, whose file work runs on a worker thread.
  net::StreamHandler blocking;
};

// `name` is the served identity (normalised); `source` says how the editor reaches the music
// server (its origin also gives the Host header it is sent), `upstreams` how the forwarded calls
// do; `editor` may be null (no editor endpoint); `throttle` counts the failed logins of the
// clients it serves and outlives the handling; none only where its cost is measured.
OriginHandling originHandling(std::string name, editor::EditSource source, Upstreams upstreams, editor::Editor* editor,
                              LoginThrottle* throttle);

// The twenty-six Subsonic paths the phone may call.
bool allowedPath(std::string_view path);
// The request's host (as HTTP/1.1's Host or HTTP/2's :authority carries it) names `name`:
// port 443 alone may be written, brackets around an address are dropped, letter case is free.
bool hostNames(std::string_view host, std::string_view name);
// The path of an origin-form target that holds only characters that need no escaping, or none.
std::optional<std::string_view> plainPath(std::string_view target);

}  // namespace tavlin::origin
