// The request handling of the public origin: the only code that sees requests from the internet.
// It lets through exactly the Subsonic calls the phone needs, forwards them to the music server
// with a freshly built minimal header set, streams the answer back without the headers that
// could redirect or track the phone, and mounts the library editor on one fixed path.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "editor/edit_handler.h"
#include "net/http_server.h"
#include "origin/login_throttle.h"
#include "origin/server_options.h"

namespace tavlin::origin {

// `name` is the served identity (normalised); `upstream` says how the music server is reached
// (its origin also gives the Host header it is sent); `editor` may be null (no editor endpoint);
// `throttle` counts the failed logins of the clients it serves and outlives the handler; none
// only where its cost is measured.
net::StreamHandler originHandler(std::string name, editor::EditSource upstream, editor::Editor* editor,
                                 LoginThrottle* throttle);
// Which requests that handler, made with the same `name`, `editor` and `throttle`, refuses from
// what they say alone (host, path, method, type, a throttled address): the server answers those
// on its event loop (`HttpServerOptions::answersOnLoop`), so a flood of them takes no thread.
std::function<bool(const net::HttpRequest&)> originRefusesAtOnce(std::string name, editor::Editor* editor,
                                                                  LoginThrottle* throttle);

// The twenty-six Subsonic paths the phone may call.
bool allowedPath(std::string_view path);
// The request's host (as HTTP/1.1's Host or HTTP/2's :authority carries it) names `name`:
// port 443 alone may be written, brackets around an address are dropped, letter case is free.
bool hostNames(std::string_view host, std::string_view name);
// The path of an origin-form target that holds only characters that need no escaping, or none.
std::optional<std::string_view> plainPath(std::string_view target);

}  // namespace tavlin::origin
