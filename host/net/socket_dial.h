// One socket the way the host uses it: every wait is a poll on the socket and the context's wake
// descriptor (a stop ends it at once) with a deadline; a TCP dial, optionally from a given local
// address; TLS reading and writing the socket itself without SIGPIPE; a TLS handshake on either
// side.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "address/ip.h"
#include "base/context.h"
#include "base/unique_fd.h"

typedef struct ssl_st SSL;

namespace tavlin::net {

using Deadline = std::chrono::steady_clock::time_point;

// Success once `fd` reports one of `events`; the context's error when it ends first; "<what>:
// timed out" at `deadline`.
Error waitForSocket(const Context& context, int fd, short events, Deadline deadline, std::string_view what);

// A connected non-blocking TCP socket to `to:port`, from `from` (any port) when given; failures
// read "dial tcp <address>: <reason>".
Result<UniqueFd> dialTCP(const Context& context, const address::IP& to, uint16_t port, Deadline deadline,
                         const std::optional<address::IP>& from = std::nullopt);

// Lets `ssl` read and write the socket `fd` itself. Unlike SSL_set_fd, whose BIO writes with
// write(2) and so raises SIGPIPE when the peer has gone, it sends with MSG_NOSIGNAL: a peer
// that hangs up is an error, not the end of the process. False when out of memory.
bool attachSocket(SSL* ssl, int fd);

enum class TlsSide { client, server };

// Runs `ssl`'s handshake on its non-blocking socket `fd` to the end; a failure reads "tls: <why>"
// (waits fail as waitForSocket's, named "tls handshake").
Error tlsHandshake(const Context& context, SSL* ssl, int fd, TlsSide side, Deadline deadline);

}  // namespace tavlin::net
