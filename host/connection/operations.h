// What one direct connection needs from the outside world, as a table of operations the
// controller fills with the real ones and tests with their own; and the record of one
// connection that the steps share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address/ip.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/unique_fd.h"
#include "firewall/firewall.h"
#include "lan/route.h"
#include "router/home.h"

namespace tavlin::connection {

using Route = lan::Route;

// The listen port behind a router (the internal port of every mapping and manual rule), and the
// external one (also the listen port when this computer's own address is public).
inline constexpr uint16_t kForwardedPort = 14533;
inline constexpr uint16_t kPublicPort = 443;

// The public HTTPS origin as the pipeline drives it (origin::Runtime in the program).
class Serving {
 public:
  virtual ~Serving() = default;
  // Serves on `listener` (owned from here) until the context ends or serving fails.
  virtual Error Serve(const Context& context, UniqueFd listener) = 0;
  // Succeeds once a verified TLS handshake shows a certificate for the name in place.
  virtual Error Ready(const Context& context) = 0;
  // Whether Serve's error says the certificate authority could not reach this computer.
  virtual bool InboundValidationFailed(const Error& served) const = 0;
  // `installed` runs (on any thread) each time a certificate is put in place, so that readiness
  // is checked then instead of at the next poll. Set before Serve.
  virtual void OnCertificateInstalled(std::function<void()> installed) = 0;
};

struct Operations {
  // Success means Navidrome answers as the music source.
  std::function<Error(const Context&)> check;
  // Whether a music folder is chosen (or the choice cannot be read): names the failed check.
  std::function<bool()> folderChosen;
  // The LAN address, gateway and interface of the default route.
  std::function<Result<Route>(const Context&)> route;
  // A TCP listener on the address and port.
  std::function<Result<UniqueFd>(const address::IP& ip, uint16_t port)> listen;
  // Lets inbound connections reach the listener's port; the rule's Close undoes it.
  std::function<Result<std::shared_ptr<firewall::Rule>>(const Context&, const address::IP& ip, const std::string& interfaceName,
                                                        uint16_t port)>
      firewall;
  // The public IPv4 address of the network.
  std::function<Result<address::IP>(const Context&, const address::IP& lan, const address::IP& gateway)> discover;
  // Opens the router's external port towards the internal one.
  std::function<Result<std::unique_ptr<router::Lease>>(const Context&, const address::IP& lan, const address::IP& gateway,
                                                       uint16_t internal, uint16_t external)>
      mapPort;
  // Whether a connection to `target` reached this very listener (never an error).
  std::function<bool(const Context&, int listener, const address::IP& lan, const std::string& serverName,
                     const address::IP& target)>
      probe;
  // The origin for `host`, not yet serving.
  std::function<Result<std::unique_ptr<Serving>>(const std::string& host)> runtime;
  // The A and AAAA answers for a name.
  std::function<Result<std::vector<address::IP>>(const Context&, const std::string& name)> dns;
  // Every time limit, timer and poll of a connection.
  Clock* clock = &Clock::steady();
};

// One connection as its steps learn it.
struct Record {
  Route route;
  std::string host;                     // the requested host, or the public IPv4 as text
  std::optional<address::IP> publicIP;  // discovered or mapped
  std::shared_ptr<router::Lease> lease;  // when a mapping was made
  bool forwarded = false;               // behind the router: listens on 14533, needs external 443 forwarded
  bool unmapped = false;                // no mapping could be asked for; hoping a rule already exists
};

// What the pipeline tells the controller.
struct Progress {
  // A step's message (phase "starting"; a stopping status keeps its own).
  std::function<void(const std::string& message)> step;
  // The first verified handshake: the connection is ready at "https://" + record.host.
  std::function<void(const Record& record)> ready;
};

}  // namespace tavlin::connection
