// UPnP IGD port mapping: the router's control endpoint found through SSDP and its description,
// its public address, and a 600-second mapping that proves its ownership by a random
// description. Nothing is deleted that does not carry that description and point at this
// computer's listener.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "router/igd_client.h"

namespace tavlin::router {

inline constexpr uint32_t kIgdLeaseSeconds = 600;

// The router declined an action: "gateway declined <action> (UPnP <code>)".
class IgdFault final : public ErrorValue {
 public:
  IgdFault(std::string action, int code) : action_(std::move(action)), code_(code) {}
  std::string message() const override;
  const std::string& action() const { return action_; }
  int code() const { return code_; }

 private:
  std::string action_;
  int code_;
};

// A failed action as the lease reports it: the context's error, the router's UPnP fault, or
// "no valid gateway response to <action>".
Error routerError(const Context& context, const Error& failure, const std::string& action);
// The router errors that faults mean while a lease is being opened.
Error initialIGDError(const Error& failure, bool allocating);

// The control endpoint of the gateway's IGD: SSDP, then the descriptions in turn.
Result<std::shared_ptr<IgdClient>> discoverIGD(const Context& context, const Home& home, uint16_t ssdpPort = 1900);

Result<address::IP> igdAddress(const Context& context, IgdClient& client);

// "Tavlin-" and 24 lower-case hexadecimal digits of fresh randomness.
Result<std::string> mappingNonce();

class IgdLease final : public Lease {
 public:
  IgdLease(Home home, std::shared_ptr<IgdClient> client, address::IP ip, std::optional<Entry> borrowed, std::string nonce,
           Clock& clock);

  Error Close(const Context& context) override;
  address::IP PublicIP() const override { return ip_; }
  Error Renew(const Context& context) override;
  std::optional<Clock::time_point> until() const override;
  Clock& clock() const override { return clock_; }

  bool borrowed() const { return borrowed_.has_value(); }
  void setUntil(std::optional<Clock::time_point> until);

  // These run under the lease's mutex, or before the lease is shared.
  Error add(const Context& context);
  Error deleteIfOwned(const Context& context, uint16_t external);
  Error confirm(const Context& context);
  MappingRequest mappingRequest() const;

 private:
  mutable std::mutex mu_;
  const Home home_;
  const std::shared_ptr<IgdClient> client_;
  const address::IP ip_;
  const std::optional<Entry> borrowed_;
  const std::string nonce_;
  Clock& clock_;
  std::optional<Clock::time_point> until_;
  bool closed_ = false;
};

// The router's mapping of `external`; none when it has none (UPnP 714).
Result<std::optional<Entry>> lookupMapping(const Context& context, IgdClient& client, uint16_t external);
// The mapping leads to this computer's listener.
bool targetsListener(const Home& home, const Entry& entry);

Result<std::unique_ptr<Lease>> openIGD(const Context& context, const Home& home, std::shared_ptr<IgdClient> client,
                                       Clock& clock = Clock::steady());

}  // namespace tavlin::router
