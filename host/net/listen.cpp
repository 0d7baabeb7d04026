/*
 * Opens listening TCP sockets and reads back the address a descriptor is bound to. listenLoopback
 * leaves the port to the kernel, so its caller learns the port afterwards through localPort or
 * localAddress, which both rest on boundTCP. listenTCP takes a literal address instead and has
 * socketAddress put it in the form bind needs. The returned UniqueFd owns the socket, and a failed
 * step closes it on the way out.
 */
#include "net/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "address/host_port.h"
#include "address/ip.h"

namespace tavlin::net {
Result<UniqueFd> listenLoopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError("listen tcp4 127.0.0.1:0", errno));
  // Zeroing leaves sin_port at 0, which asks bind for a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is read here, before fd's destructor closes the socket and could change it.
    return fail(systemError("listen tcp4 127.0.0.1:0", errno));
  }
  return fd;
}

Result<UniqueFd> listenTCP(std::string_view hostPort) {
  const std::string what = "listen tcp " + std::string(hostPort);
  const auto split = address::splitHostPort(hostPort);
  // A failed split leaves both port and ip empty, so the one check below covers a bad split, a bad
  // address and a bad port.
  const auto port = split ? address::parsePort(split->port) : std::nullopt;
  const auto ip = split ? address::IP::parse(split->host) : std::nullopt;
  if (!ip || !port) return fail(newError(what + ": expected an IP address and a port"));
  const SocketAddress where = socketAddress(*ip, *port);
  UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError(what, errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), where.get(), where.length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(systemError(what, errno));
  }
  return fd;
}

SocketAddress socketAddress(const address::IP& ip, uint16_t port) {
  SocketAddress out;
  if (ip.is4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(out.storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The address bytes are already in network order and are copied as they stand; only the port
    // needs htons.
    std::memcpy(&a.sin_addr, ip.bytes().data(), 4);
    out.length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, ip.bytes().data(), 16);
    out.length = sizeof a;
  }
  return out;
}

std::optional<BoundAddress> boundTCP(int fd) {
  int type = 0;
  socklen_t typeLength = sizeof type;
  // A UDP socket stops here. A Unix stream socket passes this check and is turned away by its
  // family at the end.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return BoundAddress{text, ntohs(a.sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return BoundAddress{text, ntohs(a.sin6_port)};
  }
  return std::nullopt;
}

std::string localAddress(int fd) {
  const auto bound = boundTCP(fd);
  return bound ? address::joinHostPort(bound->ip, bound->port) : std::string();
}

uint16_t localPort(int fd) {
  const auto bound = boundTCP(fd);
  // 0 also comes back for a TCP socket not yet bound, since getsockname reports port 0 for it.
  return bound ? bound->port : 0;
}

}  // namespace tavlin::net
