/*
 * Runs a STUN Binding exchange over UDP to learn which public IPv4 address the LAN appears under.
 * stunBinding opens a connected socket, draws a random transaction id, sends bindingRequest up to
 * twice and passes what arrives to bindingAddress. That parser accepts a datagram only as a whole:
 * header, id and attribute lengths must fit, and the address must be public. A datagram it refuses
 * does not end the wait.
 */
#include "router/stun.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/big_endian.h"
#include "base/random.h"

namespace tavlin::router {
namespace {

using big_endian::be16;
using big_endian::be32;
using big_endian::put;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr size_t kHeaderLength = 20;
constexpr size_t kReceiveBuffer = 2048;

}  // namespace

std::string bindingRequest(std::string_view transactionId) {
  std::string r;
  put(r, kBindingRequest, 2);
  // The length field counts the bytes after the 20-byte header; a request without attributes has
  // 0.
  put(r, 0, 2);
  put(r, kMagicCookie, 4);
  r.append(transactionId);
  return r;
}

std::optional<address::IP> bindingAddress(std::string_view d, std::string_view transactionId) {
  // The size test comes first because the reads after it need a full header.
  if (d.size() < kHeaderLength || be16(d, 0) != kBindingSuccess || be16(d, 2) != d.size() - kHeaderLength ||
      be32(d, 4) != kMagicCookie || d.substr(8, kStunTransactionIdLength) != transactionId) {
    return std::nullopt;
  }
  std::optional<address::IP> mapped;
  size_t at = kHeaderLength;
  while (at < d.size()) {
    if (d.size() - at < 4) return std::nullopt;
    const uint16_t type = be16(d, at);
    const size_t length = be16(d, at + 2);
    // Values are padded to 4 bytes and the length field leaves the padding out: a length of 10
    // takes up 12.
    const size_t padded = (length + 3) / 4 * 4;
    at += 4;
    if (padded > d.size() - at) return std::nullopt;
    // The first match counts, but the loop runs on, so broken framing after it still voids the
    // answer.
    if (type == kXorMappedAddress && !mapped) {
      // Family 0x01 (IPv4) in the value's second byte; an X-Port of the cookie's top half is port 0.
      if (length != 8 || static_cast<uint8_t>(d[at + 1]) != 0x01 || be16(d, at + 2) == (kMagicCookie >> 16)) {
        return std::nullopt;
      }
      // The address travels XORed with the cookie: 0x7CAA7C60 ^ 0x2112A442 is 0x5DB8D822, or
      // 93.184.216.34.
      mapped = address::IP::v4(be32(d, at + 4) ^ kMagicCookie);
    }
    at += padded;
  }
  if (!mapped || !publicIPv4(*mapped)) return std::nullopt;
  return mapped;
}

Result<address::IP> stunBinding(const Context& context, const address::IP& lan, const Nic& nic, const UdpEndpoint& server) {
  auto fd = openUdp(lan, nic.name, server);
  if (!fd) return fail(fd.error());
  auto id = randomBytes(kStunTransactionIdLength);
  if (!id) return fail(id.error());
  // Both sends carry the same id, so a late answer to the first still counts during the second
  // wait.
  const std::string request = bindingRequest(*id);
  for (const auto wait : {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}) {
    if (context.done()) return fail(context.err());
    if (::send(fd->get(), request.data(), request.size(), 0) < 0) return fail(systemError("send", errno));
    const auto limit = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const Wait waited = waitReadable(context, fd->get(), limit);
      if (waited == Wait::ended) return fail(context.err());
      if (waited == Wait::timedOut) break;
      char buffer[kReceiveBuffer];
      const ssize_t n = ::recv(fd->get(), buffer, sizeof buffer, MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(systemError("receive", errno));
      }
      if (static_cast<size_t>(n) >= sizeof buffer) continue;  // too large to be a Binding answer
      if (auto address = bindingAddress(std::string_view(buffer, static_cast<size_t>(n)), *id)) return *address;
    }
  }
  return fail(newError("no valid STUN binding response"));
}

}  // namespace tavlin::router
