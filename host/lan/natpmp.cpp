/*
 * Asks one router over UDP for its public IPv4 address and turns what comes back into an Outcome.
 * The query sends a fixed two-byte request from a connected socket and repeats it at widening
 * gaps, while a single poll waits for the router's bytes, the context's wake descriptor or the
 * next timer. Datagrams go through the parser, and one it rejects leaves the loop waiting, so
 * stray bytes can't end the query early.
 */
#include "lan/natpmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/big_endian.h"
#include "base/unique_fd.h"
#include "lan/local_network.h"

namespace tavlin::lan::natpmp {
namespace {

constexpr uint8_t kVersion = 0;
constexpr uint8_t kExternalAddressOpcode = 0;
constexpr uint8_t kAnswerBit = 128;


}  // namespace

std::string_view externalAddressRequest() {
  // Static, because the returned view points at these bytes after the function ends. Both are
  // zero, so the length has to come from sizeof, not from a string terminator.
  static constexpr char kRequest[2] = {kVersion, kExternalAddressOpcode};
  return {kRequest, sizeof kRequest};
}

std::optional<ExternalAddressAnswer> parseExternalAddressAnswer(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The length test comes first: the byte checks and both big-endian reads below need these 8
  // bytes.
  if (bytes.size() < 8 || p[0] != kVersion || p[1] != (kAnswerBit | kExternalAddressOpcode)) return std::nullopt;
  ExternalAddressAnswer answer{.result = big_endian::be16(bytes, 2), .epoch = big_endian::be32(bytes, 4)};
  if (answer.result != 0) return answer;
  if (bytes.size() < 12) return std::nullopt;
  std::memcpy(&answer.addressNetworkOrder, p + 8, 4);
  return answer;
}

Outcome queryExternalAddress(const Context& context, const std::string& interfaceName, const std::string& gateway,
                             std::chrono::milliseconds limit, uint16_t port) {
  using Kind = Outcome::Kind;
  if (context.done()) return {Kind::timedOut};
  sockaddr_in router{};
  router.sin_family = AF_INET;
  router.sin_port = htons(port);
  if (inet_pton(AF_INET, gateway.c_str(), &router.sin_addr) != 1) return {Kind::failed};
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {Kind::failed};
  // Must precede connect, which picks the route and source address.
  bindToInterface(fd.get(), interfaceName);
  // Connected, so only the router's own answers arrive and a closed port reports back.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&router), sizeof router) != 0) return {Kind::failed};

  const std::string_view request = externalAddressRequest();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto retransmit = std::chrono::steady_clock::now();
  // With a limit of 1000 ms, requests leave at about 0, 250 and 750 ms; the next would be due at
  // 1750, past the deadline.
  auto interval = std::chrono::milliseconds(250);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {Kind::timedOut};
    if (now >= retransmit) {
      ::send(fd.get(), request.data(), request.size(), 0);
      retransmit = now + interval;
      interval *= 2;
    }
    const auto wait = std::min(deadline, retransmit) - std::chrono::steady_clock::now();
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {context.wakeFd(), POLLIN, 0}};
    // Rounding down can turn the wait into 0, which would spin, and a negative timeout would block
    // forever, hence the floor of 1 ms.
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(
                                         1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
    if (context.done()) return {Kind::timedOut};
    if (ready < 0 && errno != EINTR) return {Kind::failed};
    // POLLERR goes on to recv, which is where a closed port shows up as ECONNREFUSED.
    if (ready <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    char buffer[16];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == ECONNREFUSED) return {Kind::portClosed};
      if (errno == EAGAIN || errno == EINTR) continue;
      return {Kind::failed};
    }
    const auto answer = parseExternalAddressAnswer(std::string_view(buffer, static_cast<size_t>(n)));
    if (!answer) continue;
    if (answer->result == 0 && answer->addressNetworkOrder == 0) continue;  // a router still waiting for its WAN address
    return {Kind::answered, *answer};
  }
}

}  // namespace tavlin::lan::natpmp
