/*
 * Keeps a ring of recent failure times for each client key and turns a key away while its ring is
 * full and the oldest time is still inside the window. The recency list owns the rings and the map
 * points into it, so both change together under the lock. An atomic deadline lets calls skip the
 * key and the lock while nobody is turned away.
 */
#include "origin/login_throttle.h"

#include "address/ip.h"

namespace tavlin::origin {

LoginThrottle::Key LoginThrottle::keyOf(std::string_view peer) {
  const auto ip = address::IP::parse(peer);
  // Not an address (no server hands over such a peer): kept apart from every address.
  if (!ip) return "?" + std::string(peer);
  // An IPv4 client on a dual-stack socket is still one IPv4 address.
  const address::IP unmapped = ip->unmapped();
  const auto bytes = unmapped.bytes();
  // Eight of an IPv6 address's sixteen bytes are its /64, so 2001:db8:1:2::1 and 2001:db8:1:2::9
  // share a key.
  return Key(reinterpret_cast<const char*>(bytes.data()), bytes.size() == 4 ? 4 : 8);
}

std::optional<std::chrono::seconds> LoginThrottle::blockedLocked(const Key& key, Clock::time_point now) {
  const auto found = byKey_.find(key);
  if (found == byKey_.end() || found->second->count < kFailureLimit) return std::nullopt;
  const Failures& f = *found->second;
  const Clock::time_point free = letBackAt(f);
  if (free <= now) return std::nullopt;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(free - now);
  return std::max(wait, std::chrono::seconds(1));
}

void LoginThrottle::countLocked(const Key& key, Clock::time_point now) {
  auto found = byKey_.find(key);
  if (found == byKey_.end()) {
    if (byKey_.size() == kTrackedAddresses) {
      // The map entry goes first, because its key is read from the list node that pop_back
      // destroys.
      byKey_.erase(byRecency_.back().key);
      byRecency_.pop_back();
    }
    byRecency_.push_front(Failures{.key = key});
    found = byKey_.emplace(key, byRecency_.begin()).first;
  } else {
    // splice moves the node without invalidating the iterator held in the map.
    byRecency_.splice(byRecency_.begin(), byRecency_, found->second);
  }
  Failures& f = *found->second;
  f.newest[f.next] = now;
  f.next = (f.next + 1) % kFailureLimit;
  f.count = std::min(f.count + 1, kFailureLimit);
  if (f.count == kFailureLimit) {
    // `next` has already moved on, so in a full ring it names the oldest time.
    const auto until = letBackAt(f).time_since_epoch().count();
    if (until > turnedAwayUntil_.load(std::memory_order_relaxed)) turnedAwayUntil_.store(until, std::memory_order_release);
  }
}

std::optional<std::chrono::seconds> LoginThrottle::retryAfter(std::string_view peer) {
  const auto now = clock_.now();
  if (nobodyTurnedAway(now)) return std::nullopt;
  const Key key = keyOf(peer);
  std::lock_guard lock(mu_);
  return blockedLocked(key, now);
}

std::optional<std::chrono::seconds> LoginThrottle::settle(std::string_view peer, bool failedLogin) {
  const auto now = clock_.now();
  if (!failedLogin && nobodyTurnedAway(now)) return std::nullopt;
  const Key key = keyOf(peer);
  std::lock_guard lock(mu_);
  // Judged before counting, so the failure that fills the ring still gets an empty result.
  auto blocked = blockedLocked(key, now);
  if (failedLogin) countLocked(key, now);
  return blocked;
}

size_t LoginThrottle::trackedAddresses() const {
  std::lock_guard lock(mu_);
  return byKey_.size();
}

}  // namespace tavlin::origin
