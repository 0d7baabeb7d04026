// Notices a client that hangs up while its request runs. Private to the server core.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>

#include "net/loop_executor.h"
#include "net/server_core.h"

namespace tavlin::net {

// A client that hangs up while its request runs ends the request's context. Watching costs a
// reactor operation per request, so it starts only once a handler has run for a while: quick
// answers never need it. Over TLS the hang-up is a close_notify record, which is bytes on the
// socket like any request: OpenSSL looks at what came (without taking application data, which
// a later read still gets) and says whether it was the end.
struct HangUpWatch {
  HangUpWatch(Connection& c, std::function<void()> cancel, SSL* tls);
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  void watch();
  // Over TLS: what OpenSSL makes of the bytes that came, without taking application data.
  void lookAtTls();

  Connection& conn;
  LoopTimer delay;
  const std::function<void()> cancel;
  SSL* const tls;  // none: plain TCP
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool watching = false;
};

}  // namespace tavlin::net
