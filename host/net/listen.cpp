#include "net/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "address/host_port.h"
#include "address/ip.h"

namespace tavlin::net {
namespace {

sockaddr_in boundAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr;
}

}  // namespace

Result<UniqueFd> listenLoopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError("listen tcp4 127.0.0.1:0", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(systemError("listen tcp4 127.0.0.1:0", errno));
  }
  return fd;
}

Result<UniqueFd> listenTCP(std::string_view hostPort) {
  const std::string what = "listen tcp " + std::string(hostPort);
  const auto split = address::splitHostPort(hostPort);
  const auto port = split ? address::parsePort(split->port) : std::nullopt;
  const auto ip = split ? address::IP::parse(split->host) : std::nullopt;
  if (!ip || !port) return fail(newError(what + ": expected an IP address and a port"));
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ip->is4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    std::memcpy(&a.sin_addr, ip->bytes().data(), 4);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    std::memcpy(&a.sin6_addr, ip->bytes().data(), 16);
    length = sizeof a;
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(systemError(what, errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(systemError(what, errno));
  }
  return fd;
}

std::string localAddress(int fd) {
  const sockaddr_in addr = boundAddress(fd);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

uint16_t localPort(int fd) { return ntohs(boundAddress(fd).sin_port); }

}  // namespace tavlin::net
