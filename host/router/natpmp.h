// NAT-PMP (RFC 6886) as the host uses it: the router's external address, and one TCP mapping
// with a bounded lifetime renewed while the connection lives. A mapping is never deleted: it
// lapses when its lifetime runs out, so nothing another program made can be touched.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lan/natpmp.h"
#include "router/home.h"

namespace tavlin::router {

// Request bytes out, the router's answer in. The logic below sees only this; `udpPMP` is the
// real one.
using Exchange = std::function<Result<std::string>(const Context&, std::string_view request)>;

inline constexpr uint32_t kPmpLifetime = 600;

// Sends over a UDP socket from the LAN address to the gateway's NAT-PMP port, after 250 ms,
// 500 ms and 1000 ms again; the first datagram (at most 32 bytes) is the answer. `port` is
// there for tests.
Exchange udpPMP(Home home, uint16_t port = lan::natpmp::kPort);

// One request and its validated answer of `expectedLength` bytes, declines turned into errors.
Result<std::string> pmpRequest(const Context& context, const Exchange& send, std::string_view request,
                               size_t expectedLength);

struct PmpAddress {
  address::IP ip;
  uint32_t epoch = 0;
};
Result<PmpAddress> pmpAddress(const Context& context, const Exchange& send);

// A lease whose mapping lapses by itself: Close sends nothing.
class PmpLease final : public Lease {
 public:
  PmpLease(Home home, Exchange send, PmpAddress address, Clock& clock);

  Error Close(const Context& context) override;
  address::IP PublicIP() const override { return ip_; }
  Error Renew(const Context& context) override;
  std::optional<Clock::time_point> until() const override;
  Clock& clock() const override { return clock_; }

  // Asks for the mapping; at opening and at each renewal.
  Error allocate(const Context& context);

 private:
  Error allocateLocked(const Context& context);

  mutable std::mutex mu_;
  const Home home_;
  const Exchange send_;
  const address::IP ip_;
  Clock& clock_;
  uint32_t epoch_;
  Clock::time_point observed_;
  Clock::time_point until_{};
  bool closed_ = false;
};

Result<std::unique_ptr<Lease>> openPMP(const Context& context, const Home& home, const Exchange& send,
                                       Clock& clock = Clock::steady());

}  // namespace tavlin::router
