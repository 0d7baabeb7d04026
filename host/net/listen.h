// TCP listeners on the loopback interface.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlin::net {

// A listening socket on 127.0.0.1 at a port the system picks.
Result<UniqueFd> listenLoopback();

// A listening TCP socket on an IP literal and port ("192.0.2.1:443", "[2001:db8::1]:443").
Result<UniqueFd> listenTCP(std::string_view hostPort);

// "127.0.0.1:<port>" and the port of a bound IPv4 socket.
std::string localAddress(int fd);
uint16_t localPort(int fd);

}  // namespace tavlin::net
