// Failed logins counted per client address. The music server sees every phone as the origin
// itself, so its own limits cannot tell a brute-forcer from a phone; the origin counts the
// answers that report a wrong login for each address (IPv4 /32, IPv6 /64, since one machine
// holds a whole /64) and turns the address away once it has used up its tries.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace tavlin::origin {

class LoginThrottle {
 public:
  static constexpr size_t kFailureLimit = 10;
  static constexpr std::chrono::seconds kWindow{600};
  static constexpr size_t kTrackedAddresses = 4096;

  explicit LoginThrottle(const Clock& clock = Clock::steady()) : clock_(clock) {}

  // While `peer` has used up its tries: the whole seconds (at least 1) until the oldest failure
  // it is held to leaves the window.
  std::optional<std::chrono::seconds> retryAfter(std::string_view peer);

  // Settles an answer: counts it when it reports a failed login, and says (as retryAfter does)
  // whether the address had used up its tries before this answer, when the answer must not go
  // out. Counting and deciding in one step keeps answers that arrive together honest.
  std::optional<std::chrono::seconds> settle(std::string_view peer, bool failedLogin);

  size_t trackedAddresses() const;

 private:
  using Key = std::string;
  struct Failures {
    Key key;
    std::array<Clock::time_point, kFailureLimit> newest{};  // a ring of the latest failures
    size_t count = 0;                                        // how many of `newest` are held
    size_t next = 0;                                         // where the next one goes
  };

  static Key keyOf(std::string_view peer);
  // When a full ring's oldest failure (`next`, where the next one goes) leaves the window, and
  // the address with it is let back.
  static Clock::time_point letBackAt(const Failures& f) { return f.newest[f.next] + kWindow; }
  std::optional<std::chrono::seconds> blockedLocked(const Key& key, Clock::time_point now);
  void countLocked(const Key& key, Clock::time_point now);

  // From the latest let-back time on, no address is turned away until a ring fills again. Read
  // without the lock, so that answers from different loops do not take turns at it while no
  // address is turned away, which is nearly always.
  bool nobodyTurnedAway(Clock::time_point now) const {
    return now.time_since_epoch().count() >= turnedAwayUntil_.load(std::memory_order_acquire);
  }

  const Clock& clock_;
  mutable std::mutex mu_;
  // The latest letBackAt() of any full ring; written under the lock.
  std::atomic<Clock::duration::rep> turnedAwayUntil_{Clock::time_point::min().time_since_epoch().count()};
  // The addresses by their latest failure, latest first: the last is dropped when full.
  std::list<Failures> byRecency_;
  std::unordered_map<Key, std::list<Failures>::iterator> byKey_;
};

}  // namespace tavlin::origin
