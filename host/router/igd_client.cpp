/*
 * Carries out port mapping actions as SOAP requests to one control URL. Each action hands its
 * arguments to call, which builds the envelope, posts it through the pinned HTTP client and has
 * soapAnswer turn the reply into name and value pairs; the action then picks the outputs it needs.
 * Numbers and flags are parsed strictly, so a missing or malformed one makes the whole answer
 * invalid. The client holds only its constant home and endpoint, so no call depends on an earlier
 * one.
 */
#include "router/igd_client.h"

#include "base/text.h"
#include "router/pinned_http.h"
#include "router/xml.h"

namespace tavlin::router {
namespace {

using xml::child;
using xml::localName;

// Works on one input character at a time, so the ampersand of an inserted entity is not escaped
// again: a<b becomes a&lt;b. Both quote marks are covered, which lets the result stand in an
// attribute as well as in text.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Accepts digits only, without a sign. Ten digits are enough for 4294967295 and cannot overflow
// the 64-bit sum, so 9999999999 is computed correctly and then refused by max.
std::optional<uint32_t> number(std::string_view text, uint32_t max) {
  text = trimSpace(text);
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// UPnP's boolean: "1", "true" or "yes", and their opposites.
std::optional<bool> boolean(std::string_view text) {
  // Case and surrounding space do not matter. Empty text matches neither list, which is how a
  // missing flag becomes an invalid answer.
  const std::string v = asciiLower(trimSpace(text));
  if (v == "1" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "no") return false;
  return std::nullopt;
}

// Names must match exactly, and the first one wins if the router repeats an argument.
std::optional<std::string> argument(const std::vector<std::pair<std::string, std::string>>& out, std::string_view name) {
  for (const auto& [key, value] : out) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Error invalidAnswer(const std::string& action) { return newError("invalid " + action + " answer from the gateway"); }

class SoapClient final : public IgdClient {
 public:
  SoapClient(Home home, ControlEndpoint endpoint) : home_(std::move(home)), endpoint_(std::move(endpoint)) {}

  bool offersAddAny() const override { return endpoint_.serviceType == kWANIPConnection2; }

  // The text is only trimmed, not checked to be an address; igdAddress parses it.
  Result<std::string> getExternalIPAddress(const Context& context) override {
    auto out = call(context, "GetExternalIPAddress", {});
    if (!out) return fail(out.error());
    auto ip = argument(*out, "NewExternalIPAddress");
    if (!ip) return fail(invalidAnswer("GetExternalIPAddress"));
    return std::string(trimSpace(*ip));
  }

  // The remote host, external port and protocol together name the entry, so deletePortMapping
  // sends the same three.
  Result<Entry> getSpecificPortMappingEntry(const Context& context, uint16_t external) override {
    auto out = call(context, "GetSpecificPortMappingEntry",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", "TCP"}});
    if (!out) return fail(out.error());
    // A missing argument is read as empty text, which number and boolean refuse, so missing and
    // malformed values take one path.
    const auto port = number(argument(*out, "NewInternalPort").value_or(""), 65535);
    const auto enabled = boolean(argument(*out, "NewEnabled").value_or(""));
    const auto ttl = number(argument(*out, "NewLeaseDuration").value_or(""), UINT32_MAX);
    const auto host = argument(*out, "NewInternalClient");
    if (!port || !enabled || !ttl || !host) return fail(invalidAnswer("GetSpecificPortMappingEntry"));
    // The description is optional and is not trimmed, because the lease compares it exactly with
    // its nonce. The port was limited to 65535, so the cast loses nothing.
    return Entry{static_cast<uint16_t>(*port), std::string(trimSpace(*host)), *enabled,
                 argument(*out, "NewPortMappingDescription").value_or(""), *ttl};
  }

  Error addPortMapping(const Context& context, const MappingRequest& m) override {
    auto out = call(context, "AddPortMapping", mappingArguments(m));
    // No output is needed, but soapAnswer still insists on the matching response element, so a
    // bare 200 is not a success.
    return out ? Error() : out.error();
  }

  Result<uint16_t> addAnyPortMapping(const Context& context, const MappingRequest& m) override {
    auto out = call(context, "AddAnyPortMapping", mappingArguments(m));
    if (!out) return fail(out.error());
    // Zero passes this range check and is left to the caller; openIGD treats it as a reserved
    // port.
    const auto reserved = number(argument(*out, "NewReservedPort").value_or(""), 65535);
    if (!reserved) return fail(invalidAnswer("AddAnyPortMapping"));
    return static_cast<uint16_t>(*reserved);
  }

  Error deletePortMapping(const Context& context, uint16_t external) override {
    auto out = call(context, "DeletePortMapping",
                    {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", "TCP"}});
    return out ? Error() : out.error();
  }

 private:
  // Both add actions take the same arguments. UPnP expects them in the order the service declares,
  // so keep this order.
  static std::vector<std::pair<std::string, std::string>> mappingArguments(const MappingRequest& m) {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(m.external)},
            {"NewProtocol", "TCP"},
            {"NewInternalPort", std::to_string(m.internal)},
            {"NewInternalClient", m.client},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", m.description},
            {"NewLeaseDuration", std::to_string(m.leaseSeconds)}};
  }

  Result<std::vector<std::pair<std::string, std::string>>> call(
      const Context& context, const std::string& action, const std::vector<std::pair<std::string, std::string>>& args) {
    net::ClientRequest request{.method = "POST", .url = endpoint_.controlURL};
    request.headers.add("Content-Type", "text/xml; charset=\"utf-8\"");
    // The header value is the service type and the action joined by a hash sign, inside double
    // quotes that are part of the value.
    request.headers.add("SOAPAction", "\"" + endpoint_.serviceType + "#" + action + "\"");
    request.body = soapEnvelope(endpoint_.serviceType, action, args);
    auto response = pinnedFetch(context, home_, request);
    if (!response) return fail(response.error());
    // A cut answer could lack arguments or end inside a value, so it is refused before parsing.
    if (response->bodyTruncated) return fail(invalidAnswer(action));
    return soapAnswer(response->status, response->body, action);
  }

  const Home home_;
  const ControlEndpoint endpoint_;
};

}  // namespace

// Values and the service type are escaped, but the action and argument names go in as they are and
// must already be valid XML names.
std::string soapEnvelope(const std::string& serviceType, const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + escape(serviceType) + "\">";
  for (const auto& [name, value] : arguments) body += "<" + name + ">" + escape(value) + "</" + name + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
  return body;
}

Result<std::vector<std::pair<std::string, std::string>>> soapAnswer(int status, std::string_view body,
                                                                   const std::string& action) {
  pugi::xml_document document;
  // The parse result is only noted here, so that a 404 with an HTML page is reported by its status
  // and not as an unreadable answer.
  const bool parsed = xml::load(document, body);
  const pugi::xml_node soapBody = child(document.document_element(), "Body");
  if (status == 500 && parsed) {
    const pugi::xml_node fault = child(soapBody, "Fault");
    const pugi::xml_node upnpError = child(child(fault, "detail"), "UPnPError");
    // A fault counts only with both a Fault element and a numeric code; the limit keeps the code
    // within int. Code 714 with the text NoSuchEntryInArray reads "SOAP fault 714:
    // NoSuchEntryInArray".
    if (const auto code = number(child(upnpError, "errorCode").text().get(), INT32_MAX); fault && code) {
      const std::string description(trimSpace(child(upnpError, "errorDescription").text().get()));
      return fail(makeError<IgdSoapFault>(static_cast<int>(*code), "SOAP fault " + std::to_string(*code) +
                                                                       (description.empty() ? "" : ": " + description)));
    }
  }
  // A 500 without a readable UPnP fault ends here too, as a plain HTTP error.
  if (status != 200) return fail(newError(action + ": gateway answered HTTP " + std::to_string(status)));
  // The element name includes the action, so an answer to some other action is refused.
  const pugi::xml_node answer = child(soapBody, action + "Response");
  if (!parsed || !answer) return fail(invalidAnswer(action));
  std::vector<std::pair<std::string, std::string>> out;
  // Text and comments between the arguments are skipped. An answer without arguments gives an
  // empty list, which is a success.
  for (pugi::xml_node arg : answer.children()) {
    if (arg.type() == pugi::node_element) out.emplace_back(std::string(localName(arg)), arg.text().get());
  }
  return out;
}

std::unique_ptr<IgdClient> soapClient(Home home, ControlEndpoint endpoint) {
  return std::make_unique<SoapClient>(std::move(home), std::move(endpoint));
}

}  // namespace tavlin::router
