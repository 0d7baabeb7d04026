// Making sure the system firewall lets inbound connections reach the public HTTPS listener.
// On Linux the firewall desktop users run is firewalld: when it does not allow the port in the
// zone of the LAN interface, the port is opened for the running session only (never
// permanently), and the Rule's Close closes it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "address/ip.h"
#include "base/context.h"

namespace tavlin::firewall {

inline constexpr const char* kUnsupportedPort = "지원되지 않는 HTTPS 수신 포트입니다.";
inline constexpr const char* kCheckAddress = "LAN 방화벽 주소와 인터페이스를 확인하세요.";
// Followed by " (firewalld: zone <zone>, TCP <port>)".
inline constexpr const char* kFirewalldBlocks =
    "방화벽(firewalld)이 이 컴퓨터의 HTTPS 수신 포트를 막고 있으며 열 수 없습니다. 방화벽 설정에서 이 포트를 허용하세요.";

// What OpenPort opened, and how to undo it. Without an undo there is nothing to undo.
class Rule {
 public:
  using Undo = std::function<Error(const Context&)>;
  Rule() = default;
  explicit Rule(Undo undo) : undo_(std::move(undo)) {}

  // Runs the undo; on failure keeps it so that a later Close retries. Safe from several tasks.
  Error Close(const Context& context);
  bool holdsUndo() const;

 private:
  mutable std::mutex mu_;
  std::optional<Undo> undo_;
};

// The firewall daemon's view, as OpenPort needs it; `firewalld()` is the real one over D-Bus.
class Firewalld {
 public:
  virtual ~Firewalld() = default;
  // Whether the daemon runs (its name is owned on the system bus).
  virtual bool running(const Context& context) = 0;
  // The zone of the interface, else the default zone.
  virtual Result<std::string> zoneOf(const Context& context, const std::string& interfaceName) = 0;
  virtual Result<bool> allows(const Context& context, const std::string& zone, uint16_t port) = 0;
  // Opens TCP `port` in `zone` for the daemon's runtime only.
  virtual Error openRuntime(const Context& context, const std::string& zone, uint16_t port) = 0;
  virtual Error closeRuntime(const Context& context, const std::string& zone, uint16_t port) = 0;
};

std::shared_ptr<Firewalld> firewalld();

// Checks the port (443 or 14533) and the LAN address and interface, then asks the firewall.
Result<std::shared_ptr<Rule>> OpenPort(const Context& context, const address::IP& ip, const std::string& interfaceName,
                                       uint16_t port, const std::shared_ptr<Firewalld>& daemon = firewalld());

}  // namespace tavlin::firewall
