/*
 * Turns an address as typed into a normalised NavidromeEndpoint and, as a separate step, decides
 * whether that endpoint is a public HTTPS address. make() works on text alone, without a name
 * lookup: it refuses ambiguous spellings and rebuilds the URL from the parts it has checked.
 * validatePublicHTTPS() then works on the stored scheme and host, and asks the given resolver, by
 * default SystemDNS::addresses, only when the name itself gives no reason to refuse.
 */
#include "navidrome_endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "address/host_port.h"
#include "base/dns_name.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "base/url_text.h"
#include "connection_error.h"
#include "ip_address.h"

namespace tavlin::connect {
namespace {

// Endings used in local networks or reserved for special purposes, refused before any lookup.
constexpr std::string_view kNonPublicSuffixes[] = {"local", "localhost", "internal", "lan",
                                                   "home.arpa", "test", "invalid", "onion"};
// A mesh VPN's private network domain, and the quick-tunnel and named-tunnel domains of a public
// tunnel service: names there lead through someone else's relay, not to the server itself.
constexpr std::string_view kTunnelSuffixes[] = {"ts.net", "trycloudflare.com", "cfargotunnel.com"};

// Unicode general categories Cc and Cf.
bool isControl(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  // Inclusive ranges of invisible format characters. U+200B, for example, is a zero-width space
  // and U+202E reverses the displayed order, so either could make an address look like another.
  static constexpr std::pair<char32_t, char32_t> format[] = {
      {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},   {0x70f, 0x70f},
      {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f}, {0x202a, 0x202e},
      {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb}, {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f},
  };
  return std::any_of(std::begin(format), std::end(format), [&](auto r) { return c >= r.first && c <= r.second; });
}

// nextCodePoint() moves at forward itself, so the loop has no step of its own.
bool hasControl(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    if (isControl(nextCodePoint(s, at))) return true;
  }
  return false;
}

}  // namespace

// Removes the brackets only as a pair: "[::1]" becomes "::1", while a lone "[" stays as it is.
std::string_view unbracket(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

// One final dot marks an absolute name and does not count towards the 253 characters. A name of
// just "." is empty after that and fails.
bool validDNSName(std::string_view name) {
  if (name.ends_with(".")) name.remove_suffix(1);
  return !name.empty() && name.size() <= 253 && validLabels(name, /*allowUpperCase=*/true);
}

Result<NavidromeEndpoint> NavidromeEndpoint::make(std::string_view address, bool allowPrivateHTTP) {
  const auto invalid = [] { return fail(makeError(ConnectionError::invalidAddress)); };
  const std::string_view text = trimSpace(address);
  // Some URL readers treat a backslash as a slash and would see another host in the same text.
  if (text.empty() || text.find('\\') != std::string_view::npos || hasControl(text)) return invalid();

  // Without this default, "example.com:8080" could be read as a scheme followed by a path.
  const std::string full = text.find("://") == std::string_view::npos ? "https://" + std::string(text) : std::string(text);
  auto parsed = parseAbsoluteURL(full);
  if (!parsed) return invalid();
  const boost::urls::url_view& u = *parsed;

  const std::string scheme = asciiLower(u.scheme());
  if (scheme != "http" && scheme != "https") return invalid();
  // API paths are appended to this address, so a query or fragment would end up in the middle of
  // the URL.
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return invalid();
  // "[v7.name]" is an address of a future IP version, not the name inside it.
  if (u.host_type() == boost::urls::host_type::ipvfuture) return invalid();
  const std::string host(u.encoded_host_address());
  const std::string hostWithBrackets = u.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]" : host;
  if (host.empty() || host.find('%') != std::string::npos) return invalid();

  // The authority exactly as typed: the URL parser forgives an empty port, the user must not.
  const size_t afterScheme = full.find("://") + 3;
  std::string_view authority = std::string_view(full).substr(afterScheme);
  authority = authority.substr(0, authority.find("://"));
  authority = authority.substr(0, authority.find('/'));
  // The percent sign is refused in the whole authority, which also covers an IPv6 zone such as
  // "[fe80::1%25eth0]".
  if (authority.empty() || authority.ends_with(":") || authority.find('%') != std::string_view::npos) return invalid();

  // The port as a number: ":0443" and ":443" are the same endpoint.
  std::string port;
  if (u.has_port()) {
    const auto number = address::parsePort(u.port());
    if (!number || *number == 0) return invalid();
    port = std::to_string(*number);
  }

  const std::string_view name = unbracket(hostWithBrackets);
  const auto literal = IPAddress::parse(name);
  if (!literal) {
    in_addr legacy;
    const bool legacyIPv4 = inet_aton(std::string(name).c_str(), &legacy) != 0;
    const bool onlyDigitsAndDots = name.find_first_not_of("0123456789.") == std::string_view::npos;
    if (legacyIPv4 || onlyDigitsAndDots || !validDNSName(name)) return invalid();
  }

  // No name but localhost may use plain HTTP, whatever it would resolve to; consent extends this
  // to private literals only.
  if (scheme == "http" && asciiLower(name) != "localhost") {
    const bool loopback = literal && literal->isLoopback();
    const bool consentedPrivate = allowPrivateHTTP && literal && literal->isPrivateManagementIP();
    if (!loopback && !consentedPrivate) return fail(makeError(ConnectionError::httpsRequired));
  }

  std::string path(u.encoded_path());
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) {
      const auto decoded = percentDecode(piece);
      // Judged after decoding, because "%2e%2e" means ".." and "%2f" means "/" to a server that
      // decodes them. The stored path keeps its encoded form.
      if (!decoded || !validUtf8(*decoded) || *decoded == "." || *decoded == ".." ||
          decoded->find_first_of("/\\") != std::string::npos || hasControl(*decoded)) {
        return invalid();
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  while (path.ends_with("/")) path.pop_back();

  NavidromeEndpoint endpoint;
  endpoint.scheme_ = scheme;
  endpoint.host_ = hostWithBrackets;
  endpoint.port_ = u.has_port() ? port : "";
  endpoint.path_ = path;
  endpoint.url_ = scheme + "://" + hostWithBrackets + (u.has_port() ? ":" + port : "") + path;
  // The joined text must itself parse, so that no endpoint holds a URL that later code cannot
  // read.
  if (!parseAbsoluteURL(endpoint.url_)) return invalid();
  return endpoint;
}

// An empty Error means accepted. The checks that need no network come first, and the lookup is
// last.
Error NavidromeEndpoint::validatePublicHTTPS(const Resolver& resolve) const {
  if (scheme_ != "https") return makeError(ConnectionError::httpsRequired);
  if (host_.empty()) return makeError(ConnectionError::invalidAddress);
  std::string h = asciiLower(unbracket(host_));
  if (const auto literal = IPAddress::parse(h)) {
    return literal->isPublic() ? Error() : makeError(ConnectionError::nonPublicAddress);
  }
  // Without the final dot, "localhost." meets the same tests below as "localhost".
  if (h.ends_with(".")) h.pop_back();
  if (h.find('.') == std::string::npos) return makeError(ConnectionError::nonPublicAddress);
  for (std::string_view suffix : kNonPublicSuffixes) {
    if (hasDomainSuffix(h, suffix)) return makeError(ConnectionError::nonPublicAddress);
  }
  for (std::string_view suffix : kTunnelSuffixes) {
    if (hasDomainSuffix(h, suffix)) return makeError(ConnectionError::tunnelAddress);
  }
  // The absolute name: no search domain may be appended.
  auto addresses = resolve(h + ".");
  // A ConnectionError from the resolver is passed on as it is; any other failure becomes
  // dnsUnavailable.
  if (!addresses) return connectionError(addresses.error()) ? addresses.error() : makeError(ConnectionError::dnsUnavailable);
  if (addresses->empty()) return makeError(ConnectionError::dnsUnavailable);
  // One address that is not public refuses the name, since a connection may use any of them.
  for (const std::string& a : *addresses) {
    const auto ip = IPAddress::parse(a);
    if (!ip || !ip->isPublic()) return makeError(ConnectionError::nonPublicAddress);
  }
  return Error();
}

Error NavidromeEndpoint::validatePublicHTTPS() const { return validatePublicHTTPS(SystemDNS::addresses); }

namespace SystemDNS {

// Blocks until the system resolver has finished. Other address families are skipped, so the list
// can be empty, which validatePublicHTTPS() reports as dnsUnavailable.
Result<std::vector<std::string>> addresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps each address from being listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list != nullptr) freeaddrinfo(list);
    return fail(makeError(ConnectionError::dnsUnavailable));
  }
  // Frees the list on every way out, including the return inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    char host[1025];
    // NI_NUMERICHOST gives the address as text without a reverse lookup. A failure ends the call,
    // because skipping the entry would hide an address from the public check.
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      return fail(makeError(ConnectionError::dnsUnavailable));
    }
    out.emplace_back(host);
  }
  return out;
}

}  // namespace SystemDNS
}  // namespace tavlin::connect
