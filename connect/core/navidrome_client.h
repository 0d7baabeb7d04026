// Proves that a server address answers as Navidrome and accepts an account: one Subsonic ping
// with token authentication, read within tight limits and mapped to one ConnectionError case.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "navidrome_endpoint.h"
#include "net/http_client.h"

namespace tavlin::connect {

struct NavidromeServer {
  std::string name;                    // always "Navidrome"
  std::optional<std::string> version;  // serverVersion, when the server sent one
  bool operator==(const NavidromeServer&) const = default;
};

class NavidromeClient {
 public:
  NavidromeClient() : options_(directConfiguration()) {}
  // With other time limits (tests); the rest of the direct configuration stays.
  explicit NavidromeClient(net::ClientOptions options) : options_(options) {}

  // Fails with a ConnectionError case, or with the context's error when it ends first.
  Result<NavidromeServer> check(const Context& context, const NavidromeEndpoint& endpoint, const std::string& username,
                                const std::string& password) const;

  // The ping as it is sent: a POST form with a fresh salt and the token MD5(password + salt).
  static Result<net::ClientRequest> pingRequest(const NavidromeEndpoint& endpoint, const std::string& username,
                                                const std::string& password);

  // The direct, stateless exchange every check (and the host's login call) uses: no proxy,
  // no cookies or cache, redirects delivered as they are, 10 s to connect, 15 s in all.
  static net::ClientOptions directConfiguration();

 private:
  net::ClientOptions options_;
};

// The answer to a plain HTTP failure of a check: timeouts, certificate problems, the rest.
Error translateTransferError(const Context& context, const Error& err);

}  // namespace tavlin::connect
