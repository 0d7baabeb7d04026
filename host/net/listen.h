// TCP listeners on the loopback interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "address/ip.h"

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlin::net {

// The socket address of an IP and port, and its length.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SocketAddress socketAddress(const address::IP& ip, uint16_t port);

// A listening socket on 127.0.0.1 at a port the system picks.
Result<UniqueFd> listenLoopback();

// A listening TCP socket on an IP literal and port ("192.0.2.1:443", "[2001:db8::1]:443").
Result<UniqueFd> listenTCP(std::string_view hostPort);

// The IP text and port a TCP socket is bound to; none for anything else.
struct BoundAddress {
  std::string ip;
  uint16_t port = 0;
};
std::optional<BoundAddress> boundTCP(int fd);

// "127.0.0.1:<port>" ("[::1]:<port>" for IPv6) and the port of a bound TCP socket.
std::string localAddress(int fd);
uint16_t localPort(int fd);

}  // namespace tavlin::net
