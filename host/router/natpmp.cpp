/*
 * Talks NAT-PMP with the gateway and turns its answers into a lease. openPMP fetches the address
 * and epoch first, then builds a PmpLease and has it allocate the mapping; Renew asks for both
 * again in that order and compares address and epoch with the ones kept. Each exchange passes
 * through pmpRequest, whose header and length checks let its callers read at fixed offsets. The
 * lease's mutex guards its epoch, times and closed flag, and stays held while the router is being
 * asked.
 */
#include "router/natpmp.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/big_endian.h"
#include "lan/natpmp.h"
#include "router/errors.h"
#include "router/udp.h"

namespace tavlin::router {
namespace {

constexpr uint8_t kAddressOpcode = 0;
constexpr uint8_t kMapTcpOpcode = 2;
constexpr size_t kAddressAnswerLength = 12;
constexpr size_t kMappingAnswerLength = 16;
constexpr size_t kMaxDatagram = 32;

using big_endian::be16;
using big_endian::be32;

uint8_t byteAt(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

std::string mappingRequest(const Home& home) {
  // Version 0, the opcode and two zero bytes, then the ports and the lifetime in big-endian order:
  // 12 bytes, a size unavailableDecline relies on.
  std::string r{char(0), char(kMapTcpOpcode), char(0), char(0)};
  big_endian::put(r, home.internal, 2);
  big_endian::put(r, home.external, 2);
  big_endian::put(r, kPmpLifetime, 4);
  return r;
}

// A decline that means "no automatic mapping here" rather than a passing fault.
bool unavailableDecline(std::string_view request, std::string_view answer, uint16_t code, size_t expected) {
  // An address request carries nothing to compare, so only the length decides: 12 bytes count, a
  // bare 8-byte decline doesn't.
  if (byteAt(request, 1) == kAddressOpcode) return answer.size() == expected;
  if (request.size() != 12) return false;
  // The internal port sits at offset 8 in the answer but at 4 in the request. The length test
  // comes first, so the later reads stay in bounds.
  const bool emptyGrant = answer.size() == kMappingAnswerLength && answer.substr(8, 2) == request.substr(4, 2) &&
                          be16(answer, 10) == 0 && be32(answer, 12) == 0;
  // Here bytes 4 to 11 repeat the request's ports and lifetime where an epoch would normally
  // stand.
  const bool echoedRequest = code == 5 && answer.size() == 12 && answer.substr(4, 8) == request.substr(4, 8);
  return emptyGrant || echoedRequest;
}

}  // namespace

Exchange udpPMP(Home home, uint16_t port) {
  return [home = std::move(home), port](const Context& context, std::string_view request) -> Result<std::string> {
    if (context.done()) return fail(context.err());
    if (Error err = check(home)) return fail(err);
    auto fd = openUdp(home.lan, home.nic.name, UdpEndpoint{home.gateway, port});
    if (!fd) return fail(newError("cannot open a socket to the local router"));
    // Only a timeout leads to another send, so a silent router costs at most about 1.75 s of
    // waiting.
    for (const auto wait : {std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}) {
      if (::send(fd->get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) break;
      const Wait waited = waitReadable(context, fd->get(), std::chrono::steady_clock::now() + wait);
      if (waited == Wait::ended) break;
      if (waited == Wait::timedOut) continue;
      char buffer[kMaxDatagram];
      // MSG_TRUNC makes recv return the datagram's full length, which can exceed the buffer; hence
      // the min below. An overlong answer comes back as 32 bytes and so can't pass for one of 12
      // or 16.
      const ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, MSG_TRUNC);
      if (n < 0) break;  // a closed port (ICMP) or another failure ends the attempts
      return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer));
    }
    // A wait can also end because the context did; that is reported as such, not as a silent
    // router.
    if (context.done()) return fail(context.err());
    return fail(ErrNoNATPMPResponse);
  };
}

Result<std::string> pmpRequest(const Context& context, const Exchange& send, std::string_view request,
                               size_t expectedLength) {
  auto answer = send(context, request);
  if (!answer) return answer;
  const std::string& a = *answer;
  // The size test must come first, since the code and epoch are read from these 8 bytes. An
  // answer's opcode is the request's plus 128: 2 is answered by 130.
  if (a.size() < 8 || byteAt(a, 0) != 0 || byteAt(a, 1) != byteAt(request, 1) + 128) {
    return fail(newError("unexpected NAT-PMP response"));
  }
  const uint16_t code = be16(a, 2);
  if (code == 0) {
    // The length is enforced on success only; a shorter decline still yields its code.
    if (a.size() != expectedLength) return fail(newError("invalid NAT-PMP response length"));
    return answer;
  }
  Error declined = newError("router declined NAT-PMP request (code " + std::to_string(code) + ")");
  if ((code == 2 || code == 5) && unavailableDecline(request, a, code, expectedLength)) {
    return fail(under(ErrAutomaticUnavailable, declined));
  }
  return fail(declined);
}

Result<PmpAddress> pmpAddress(const Context& context, const Exchange& send) {
  auto answer = pmpRequest(context, send, lan::natpmp::externalAddressRequest(), kAddressAnswerLength);
  if (!answer) return fail(answer.error());
  const address::IP ip = address::IP::v4(be32(*answer, 8));
  if (!publicIPv4(ip)) return fail(ErrNoPublicIPv4);
  return PmpAddress{ip, be32(*answer, 4)};
}

PmpLease::PmpLease(Home home, Exchange send, PmpAddress address, Clock& clock)
    : home_(std::move(home)), send_(std::move(send)), ip_(address.ip), clock_(clock), epoch_(address.epoch),
      observed_(clock.now()) {}

Error PmpLease::allocate(const Context& context) {
  std::lock_guard lock(mu_);
  return allocateLocked(context);
}

// The caller holds mu_. Fields change only after every check has passed, so a failed renewal
// leaves the previous expiry standing.
Error PmpLease::allocateLocked(const Context& context) {
  auto answer = pmpRequest(context, send_, mappingRequest(home_), kMappingAnswerLength);
  if (!answer) return answer.error();
  if (be16(*answer, 8) != home_.internal) return newError("router returned a different internal port");
  if (be16(*answer, 10) != home_.external) {
    return wrapf("%w; router returned an alternate port, left to its lease", ErrPortReserved);
  }
  const uint32_t lifetime = be32(*answer, 12);
  if (lifetime < 1 || lifetime > kPmpLifetime) {
    return newError("router did not grant the requested bounded NAT-PMP lifetime");
  }
  // Epoch and local time are stored as a pair: the next Renew measures drift from both.
  epoch_ = be32(*answer, 4);
  observed_ = clock_.now();
  until_ = expiresIn(clock_, lifetime);
  return {};
}

Error PmpLease::Renew(const Context& context) {
  std::lock_guard lock(mu_);
  if (closed_ || clock_.now() >= until_) return ErrLeaseExpired;
  auto address = pmpAddress(context, send_);
  if (!address) return address.error();
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - observed_).count();
  // Signed 64-bit arithmetic keeps a backward step negative. With epoch 1000 kept and 300 s
  // elapsed, 1340 gives drift 40 against a tolerance of 300 / 8 + 3 = 40 and passes; 1341 doesn't.
  const int64_t drift = (int64_t(address->epoch) - int64_t(epoch_)) - elapsed;
  const int64_t tolerance = elapsed / 8 + 3;
  // A changed address, an epoch that went back or one that drifted from our own clock: the
  // router restarted or lost its table, and the mapping may be someone else's by now.
  if (address->ip != ip_ || address->epoch < epoch_ || std::abs(drift) > tolerance) return ErrLeaseOwnershipChanged;
  return allocateLocked(context);
}

Error PmpLease::Close(const Context&) {
  std::lock_guard lock(mu_);
  // Only later renewals are stopped; the router keeps the mapping until its lifetime ends.
  closed_ = true;
  return {};
}

std::optional<Clock::time_point> PmpLease::until() const {
  std::lock_guard lock(mu_);
  return until_;
}

Result<std::unique_ptr<Lease>> openPMP(const Context& context, const Home& home, const Exchange& send, Clock& clock) {
  auto address = pmpAddress(context, send);
  if (!address) {
    // Only silence is recast here; other errors pass through with whatever sentinel pmpRequest
    // gave them.
    if (is(address.error(), ErrNoNATPMPResponse)) {
      // The sentinel stays recognisable; the NAT-PMP failure is only told.
      return fail(wrapAll(ErrAutomaticUnavailable.message() + ": " + address.error().message(), {ErrAutomaticUnavailable}));
    }
    return fail(address.error());
  }
  auto lease = std::make_unique<PmpLease>(home, send, *address, clock);
  if (Error err = lease->allocate(context)) return fail(err);
  return std::unique_ptr<Lease>(std::move(lease));
}

}  // namespace tavlin::router
