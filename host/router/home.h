// Where this computer stands on its LAN, as every router exchange needs it, and the checks that
// keep an exchange tied to that LAN: a computer that moved to another network stops talking to
// the old router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "address/ip.h"
#include "base/clock.h"
#include "base/context.h"
#include "lan/route.h"

namespace tavlin::router {

struct Nic {
  int index = 0;
  std::string name;
  bool operator==(const Nic&) const = default;
};

struct Home {
  address::IP lan;         // this computer's LAN address (IPv4)
  address::IP gateway;     // the router
  uint16_t internal = 0;   // TCP port of the local listener
  uint16_t external = 0;   // TCP port wanted on the router's public side
  Nic nic;                 // the interface that held `lan` when the record was made
};

// The interface that holds `lan` in a network containing `gateway`, among `interfaces` (in the
// system's order; down and loopback ones are passed over).
Result<Nic> interfaceFor(const std::vector<lan::RoutingTable::Interface>& interfaces, const address::IP& lan,
                         const address::IP& gateway);
// The same over the kernel's interfaces now.
Result<Nic> interfaceFor(const address::IP& lan, const address::IP& gateway);

// Fails when the interface found now is not the one `home` recorded.
Error check(const Home& home);

// A public unicast IPv4 address (plain or IPv4-mapped): not private, shared or reserved.
bool publicIPv4(const address::IP& ip);

Clock::time_point expiresIn(Clock& clock, uint32_t seconds);

// A port mapping on the router, renewed while the connection lives.
class Lease {
 public:
  virtual ~Lease() = default;
  // Stops renewing and releases what this lease owns on the router, as far as the protocol does.
  virtual Error Close(const Context& context) = 0;
  // The router's public address learned when the lease was made.
  virtual address::IP PublicIP() const = 0;
  // Checks that the mapping is still this lease's and extends it.
  virtual Error Renew(const Context& context) = 0;
  // When the mapping lapses unless renewed; none when the router gave no lifetime.
  virtual std::optional<Clock::time_point> until() const = 0;
  virtual Clock& clock() const = 0;
};

}  // namespace tavlin::router
