// The public HTTPS origin of one name: one TLS listener that serves the request handling to
// phones and answers the CA's tls-alpn-01 validation itself, one certificate store, and the
// certificate kept valid and renewed while it serves. A Runtime serves once; a new connection
// makes a new one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acme/client.h"
#include "base/context.h"
#include "base/event.h"
#include "base/unique_fd.h"
#include "editor/editor.h"
#include "net/transport.h"

namespace tavlin::origin {

inline constexpr uint16_t kOriginPort = 14533;

// What the origin trusts, fixed where the program is linked (the production CA and the system
// roots for the program users run; a test CA in the tests).
struct Trust {
  acme::Issuer issuer = acme::configuredIssuer();
  // The roots Ready() verifies the served certificate against; none: the system's.
  std::optional<std::string> readyRootsPem = acme::configuredIssuedRoots();
};

// The library editor's mount: the editor and how a song's file is found.
struct EditorMount {
  editor::Editor* editor = nullptr;
  std::function<Result<std::string>(const Context&, const std::string& songId)> trackPath;
};

class Runtime {
 public:
  // `name` is the served identity (one trailing dot dropped, lower-cased; it must be a public
  // address or DNS name); `storage` the absolute certificate directory; `source` the way to
  // Navidrome (null: the default transport to 127.0.0.1:4533).
  static Result<std::unique_ptr<Runtime>> NewWithTransport(std::string name, std::string storage, net::Transport* source,
                                                           EditorMount editor = {}, Trust trust = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& name() const { return name_; }

  // Serves on `listener` (owned from here, closed on every way out) until the context ends,
  // Close() is called, the server fails, or the certificate cannot be had. Blocks.
  Error Serve(const Context& context, UniqueFd listener);
  // Succeeds once a TLS connection to the listener verifies the certificate for the name.
  Error Ready(const Context& context);
  // Stops serving and waits for the end (or for `context`).
  Error Close(const Context& context);
  // `installed` runs each time a certificate has been put in place (the first one, a stored
  // one found valid, a renewal). Set before Serve.
  void OnCertificateInstalled(std::function<void()> installed);

 private:
  Runtime(std::string name, std::string storage, net::Transport* source, EditorMount editor, Trust trust);
  Error serve(const Context& context, UniqueFd listener);

  const std::string name_;
  const std::string storage_;
  net::Transport* const source_;
  const EditorMount editor_;
  const Trust trust_;
  net::DefaultTransport fallback_;

  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  std::string addr_;
  std::function<void()> installed_;
  CancelFunc cancel_;
  Event done_;
};

// Whether a listener's address may carry the origin: a present, specified, non-loopback IP on
// port 14533, or on 443 when that IP is itself a public identity.
bool reservedOriginAddress(const std::string& ip, uint16_t port);

}  // namespace tavlin::origin
