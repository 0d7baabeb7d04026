/*
 * Opens non-blocking IPv4 UDP sockets bound to a given local address, and waits on them together
 * with the caller's context. openUdp prepares the socket and waitReadable then says whether to
 * read, give up or stop. Callers still have to handle EAGAIN, because a readable result does not
 * guarantee a datagram.
 */
#include "router/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lan/local_network.h"

namespace tavlin::router {
namespace {

// v4Value is in host order, hence htonl; unmapping first lets an IPv4-mapped IPv6 address through.
sockaddr_in socketAddress(const address::IP& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip.unmapped().v4Value());
  return a;
}

}  // namespace

Result<UniqueFd> openUdp(const address::IP& local, const std::string& interfaceName,
                         const std::optional<UdpEndpoint>& peer) {
  if (!local.unmapped().is4() || (peer && !peer->ip.unmapped().is4())) {
    return fail(newError("router exchanges use IPv4 addresses"));
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(systemError("socket", errno));
  if (!interfaceName.empty()) lan::bindToInterface(fd.get(), interfaceName);
  const sockaddr_in from = socketAddress(local, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return fail(systemError("bind", errno));
  if (peer) {
    const sockaddr_in to = socketAddress(peer->ip, peer->port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return fail(systemError("connect", errno));
    }
  }
  return fd;
}

Wait waitReadable(const Context& context, int fd, std::chrono::steady_clock::time_point limit) {
  for (;;) {
    if (context.done()) return Wait::ended;
    // Rounded up: 0.4 ms left becomes a poll of 1 ms instead of 0, which would report the timeout
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::timedOut;
    pollfd fds[2] = {{fd, POLLIN, 0}, {context.wakeFd(), POLLIN, 0}};
    // A poll lasts at most 60 s, which also keeps the count within an int; a longer limit, or a
    // poll cut short by a signal, goes round the loop again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (context.done()) return Wait::ended;
    // POLLERR counts as readable so that the caller's recv picks up the pending socket error.
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) return Wait::readable;
  }
}

}  // namespace tavlin::router
