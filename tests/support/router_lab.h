// A home network in network namespaces that the test makes and removes: this computer ("lan",
// 10.66.0.2 on lan0, presented as a physical NIC), a router ("rtr", 10.66.0.1 on the LAN, a
// WAN address on wan0, nftables NAT, a real miniupnpd) and the internet ("net", 11.22.33.10 and
// .11 with real STUN servers on 3478 and 19302, also under the names the host asks for, and
// 100.64.0.1 for a carrier's NAT). This computer asks 11.22.33.10 for names the hosts file lacks. No packet leaves the namespaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace tavlin::testing {

struct RouterLabOptions {
  bool router = true;   // run miniupnpd at all
  bool upnp = true;
  bool natpmp = true;
  std::string wan = "11.22.33.1/24";
  bool stun = true;     // run the STUN servers
  std::string reportedWan;  // the public address the router reports, when it lies about it
};

class RouterLab {
 public:
  explicit RouterLab(RouterLabOptions options = {});
  ~RouterLab();
  RouterLab(const RouterLab&) = delete;
  RouterLab& operator=(const RouterLab&) = delete;

  // Empty when the lab stands; else what failed.
  const std::string& error() const { return error_; }

  // A shell command in one of the namespaces ("lan", "rtr", "net"); its output and whether it succeeded.
  struct Output {
    bool ok = false;
    std::string text;
  };
  Output run(const std::string& where, const std::string& command) const;

  // The argv that runs `program args...` on "this computer": in the LAN namespace, with lan0
  // presented as a physical NIC, the STUN servers' names in its hosts file and the lab's DNS
  // server (11.22.33.10) as its resolver.
  std::vector<std::string> onComputer(const std::string& program, const std::vector<std::string>& args) const;

  // The name of one of the lab's namespaces ("lan", "rtr", "net").
  std::string namespaceName(const std::string& where) const { return ns(where); }

  // Stops miniupnpd (its mapping table goes with it) and starts it again.
  void restartRouter();
  // As a router's reboot: miniupnpd stops, its forwarding rules go too, and it starts again.
  void rebootRouter();
  // The router's mappings as miniupnpd's nftables chain lists them.
  std::string routerRules() const;

 private:
  void startRouter();
  std::string ns(const std::string& where) const { return prefix_ + where; }

  RouterLabOptions options_;
  std::string prefix_;
  std::string dir_;
  std::string error_;
  std::optional<ChildProcess> miniupnpd_;
  std::vector<ChildProcess> stun_;
};

}  // namespace tavlin::testing
