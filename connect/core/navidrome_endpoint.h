// A server address the user typed, validated into the canonical base URL of a Navidrome server,
// and the check that it may be handed to the phone as a public HTTPS address.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlin::connect {

// Host name → numeric addresses (IPv4 and IPv6 text), or an error.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& name)>;

class NavidromeEndpoint {
 public:
  // Fails with ConnectionError invalidAddress or httpsRequired. `allowPrivateHTTP` is the user's
  // consent to plain HTTP on a private management address.
  static Result<NavidromeEndpoint> make(std::string_view address, bool allowPrivateHTTP);

  // The canonical base URL: lower-case scheme, host and port as typed, base path without "/".
  const std::string& address() const { return url_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // IPv6 in brackets
  const std::string& port() const { return port_; }  // empty when none was typed
  const std::string& path() const { return path_; }  // percent-encoded, no trailing "/"

  // Blocking; run it off the user-interface thread. Fails with httpsRequired, invalidAddress,
  // nonPublicAddress, tunnelAddress or dnsUnavailable.
  Error validatePublicHTTPS(const Resolver& resolve) const;
  Error validatePublicHTTPS() const;  // with the system resolver

  bool operator==(const NavidromeEndpoint& other) const { return url_ == other.url_; }

 private:
  std::string url_;
  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string path_;
};

namespace SystemDNS {
// getaddrinfo and numeric getnameinfo, in the order returned, duplicates kept.
Result<std::vector<std::string>> addresses(const std::string& name);
}  // namespace SystemDNS

// Host name syntax: labels of 1-63 letters, digits and "-" (not at either end), at most 253
// bytes, one trailing dot allowed.
bool validDNSName(std::string_view name);

// "[::1]" → "::1"; anything else unchanged.
std::string_view unbracket(std::string_view text);

}  // namespace tavlin::connect
