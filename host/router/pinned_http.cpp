/*
 * Keeps HTTP traffic to the router on the router. resolveURL makes a reference absolute without
 * judging where it leads; pinnedFetch then requires isGatewayURL to accept the request's URL and
 * check to accept the LAN before anything is sent.
 */
#include "router/pinned_http.h"

#include <boost/url/url.hpp>

#include "address/host_port.h"
#include "base/url_parse.h"

namespace tavlin::router {

bool isGatewayURL(std::string_view text, const address::IP& gateway) {
  const auto url = parseAbsoluteURL(text);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  if (url->has_userinfo() || url->has_fragment() || !url->has_authority()) return false;
  // The host exactly as the gateway's dotted form: no other spelling of the same address.
  if (url->host_type() != boost::urls::host_type::ipv4 || url->encoded_host() != gateway.unmapped().text()) return false;
  if (url->has_port()) {
    const auto port = address::parsePort(url->port());
    if (url->port().empty() || !port || *port == 0) return false;
  }
  return true;
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  const auto b = parseAbsoluteURL(base);
  auto r = boost::urls::parse_uri_reference(reference);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  // An absolute reference replaces the base's host, so the result may point anywhere.
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

Result<net::ClientResponse> pinnedFetch(const Context& context, const Home& home, const net::ClientRequest& request) {
  // Tested first, so a foreign URL fails without the LAN being looked at or a connection opened.
  if (!isGatewayURL(request.url, home.gateway)) return fail(newError("gateway reported an external service URL"));
  if (Error err = check(home)) return fail(err);
  net::ClientOptions options{
      .timeout = std::chrono::seconds(3),
      .connectTimeout = std::chrono::seconds(2),
      .headTimeout = std::chrono::seconds(2),
      .maxHeaderBytes = kMaxRouterHead,
      .localInterface = "host!" + home.lan.unmapped().text(),
  };
  options.reader.maxBodyBytes = kMaxRouterBody;
  return net::fetch(context, request, options);
}

}  // namespace tavlin::router
