/*
 * Picks the SOAP control URL out of a gateway's device description. Service types are tried in
 * order of preference, each with its own walk of the device tree, and the control URL found is
 * resolved against the description's base. Both a declared base and the final URL must belong to
 * the selected gateway.
 */
#include "router/igd_description.h"

#include "base/text.h"
#include "router/pinned_http.h"
#include "router/xml.h"

namespace tavlin::router {
namespace {

using xml::child;
using xml::localName;
using xml::text;

// The control URL of the first service of `type` in the device tree, depth first.
std::optional<std::string> findService(const pugi::xml_node& device, std::string_view type, int depth = 0) {
  if (depth > 32) return std::nullopt;  // no real device nests this deep
  for (pugi::xml_node service : child(device, "serviceList").children()) {
    if (service.type() != pugi::node_element || localName(service) != "service") continue;
    if (text(child(service, "serviceType")) != type) continue;
    std::string control(trimSpace(text(child(service, "controlURL"))));
    // A service with an empty control URL does not end the search; later services and nested
    // devices are still tried.
    if (!control.empty()) return control;
  }
  for (pugi::xml_node sub : child(device, "deviceList").children()) {
    if (sub.type() != pugi::node_element || localName(sub) != "device") continue;
    if (auto found = findService(sub, type, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

Result<ControlEndpoint> controlEndpoint(std::string_view description, const std::string& location,
                                        const address::IP& gateway) {
  pugi::xml_document document;
  if (!xml::load(document, description)) {
    return fail(newError("could not read gateway device description"));
  }
  const pugi::xml_node root = document.document_element();
  std::string base = location;
  const std::string urlBase(trimSpace(text(child(root, "URLBase"))));
  if (!urlBase.empty()) {
    // A base elsewhere fails the whole description instead of falling back to its location.
    if (!isGatewayURL(urlBase, gateway)) return fail(newError("device URL base differs from the selected gateway"));
    base = urlBase;
  }
  for (const char* type : {kWANIPConnection2, kWANIPConnection1, kWANPPPConnection1}) {
    const auto control = findService(child(root, "device"), type);
    if (!control) continue;
    auto resolved = resolveURL(base, *control);
    // A URL that does not resolve or leaves the gateway moves on to the next type, not to another
    // service of the same type.
    if (resolved && isGatewayURL(*resolved, gateway)) return ControlEndpoint{type, std::move(*resolved)};
  }
  return fail(newError("no supported WAN control endpoint on the gateway"));
}

}  // namespace tavlin::router
