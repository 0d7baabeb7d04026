// The control API: the only way into a running host. Admits only loopback requests with the
// right Host header and token, serves the setup page, translates each JSON endpoint into one
// backend operation and localises every message for the request.
#pragma once

#include <memory>
#include <string>

#include "control/backend.h"
#include "control/translate.h"
#include "net/http.h"

namespace tavlin::control {

struct Call;  // one admitted request (control/routes.h)

class Handler {
 public:
  // A handler for `backend` (which must outlive it) listening at `address` ("127.0.0.1:<port>")
  // with bearer `token`. An address that is not loopback with a port, or an empty token, makes
  // a handler that refuses every request.
  static std::shared_ptr<Handler> New(Backend& backend, std::string address, std::string token,
                                      MessageCatalog catalog);

  net::HttpResponse serve(const net::HttpRequest& request) const;
  // Whether serving `request` never blocks, so that the server may answer it on its event loop:
  // the page's files, every refusal, and the routes that run on the loop.
  bool answersOnLoop(const net::HttpRequest& request) const;

 private:
  Handler(Backend& backend, std::string address, std::string token, MessageCatalog catalog);

  net::HttpResponse admitted(const Call& call, const std::string& path) const;
  net::HttpResponse serveStatic(const Call& call, const std::string& path) const;
  net::HttpResponse serveApi(const Call& call, const std::string& path) const;

  Backend& backend_;
  Capabilities caps_;
  std::string address_;
  std::string token_;
  bool accepting_ = false;
  MessageCatalog catalog_;
};

// What /api/status shows of a status: a manual-forwarding rule and router link only with an
// error, and only when they are well formed.
Status displayStatus(Status status);

}  // namespace tavlin::control
