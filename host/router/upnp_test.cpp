// The parts of UPnP discovery that read what the router sends: SSDP answers, gateway URLs,
// device descriptions and SOAP answers.
#include <gtest/gtest.h>

#include "router/igd_client.h"
#include "router/igd_description.h"
#include "router/pinned_http.h"
#include "router/ssdp.h"

namespace tavlin::router {
namespace {

// Dereferenced unchecked during start-up, so the literal has to be a valid address.
const address::IP kGateway = *address::IP::parse("192.168.1.1");

TEST(GatewayURL, OnlyTheGatewayWrittenPlainly) {
  const std::pair<const char*, bool> cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://192.168.1.1/", true},
      {"https://192.168.1.1:443/ctl", true},
      {"http://192.168.1.1:65535/x", true},
      {"http://192.168.1.2:5000/rootDesc.xml", false},    // another host
      {"http://user@192.168.1.1:5000/x", false},          // user information
      {"http://192.168.1.1:5000/x#frag", false},          // fragment
      {"ftp://192.168.1.1/x", false},                     // scheme
      {"http://192.168.1.1:/x", false},                   // a bare colon
      {"http://192.168.1.1:0/x", false},                  // port 0
      {"http://192.168.1.1:65536/x", false},              // port too large
      {"http://192.168.001.1/x", false},                  // another spelling
      {"http://[::ffff:192.168.1.1]/x", false},           // mapped form
      {"http://router.lan/x", false},                     // a name
      {"/rootDesc.xml", false},                           // relative
      {"http://3232235777/x", false},                     // a number
  };
  // EXPECT lets the loop run on after a mismatch, and the streamed URL tells which row failed.
  for (const auto& [url, expected] : cases) EXPECT_EQ(isGatewayURL(url, kGateway), expected) << url;
}

TEST(ResolveURL, AgainstTheBase) {
  // A leading slash replaces the whole path of the base and keeps its host and port.
  EXPECT_EQ(resolveURL("http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn");
  // Without the slash only the last segment, desc.xml, is replaced, so /dev/ stays.
  EXPECT_EQ(resolveURL("http://192.168.1.1:5000/dev/desc.xml", "ctl"), "http://192.168.1.1:5000/dev/ctl");
  // An absolute reference wins over the base, even for another host. resolveURL does no filtering,
  // so the gateway check has to be made on its result.
  EXPECT_EQ(resolveURL("http://192.168.1.1:5000/", "http://10.0.0.1/ctl"), "http://10.0.0.1/ctl");
}

// The reason text stays "OK" whatever the status, so a test with 404 depends on the number alone.
// The closing blank line makes the head complete.
std::string ssdpAnswer(const std::string& location, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " +
         location + "\r\nSERVER: Linux UPnP/1.1 router/1.0\r\n\r\n";
}

TEST(SsdpAnswer, TakesTheGatewayLocationOfASuccess) {
  EXPECT_EQ(answerLocation(ssdpAnswer("http://192.168.1.1:5000/rootDesc.xml"), kGateway),
            "http://192.168.1.1:5000/rootDesc.xml");
  // A well-formed answer that names another host in the LAN is refused: the check is on the URL's
  // host, not on its form.
  EXPECT_FALSE(answerLocation(ssdpAnswer("http://192.168.1.7:5000/rootDesc.xml"), kGateway));
  EXPECT_FALSE(answerLocation(ssdpAnswer("http://admin@192.168.1.1:5000/rootDesc.xml"), kGateway));
  // The same URL as in the accepted answer; only the status differs.
  EXPECT_FALSE(answerLocation(ssdpAnswer("http://192.168.1.1:5000/rootDesc.xml", 404), kGateway));
  EXPECT_FALSE(answerLocation("HTTP/1.1 200 OK\r\nST: x\r\n\r\n", kGateway));              // no Location
  // An SSDP announcement starts with a request line, which the response parser rejects before the
  // Location matters.
  EXPECT_FALSE(answerLocation("NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/\r\n\r\n", kGateway));
  // The URL is whole and names the gateway, but the blank line that ends the head is absent, so
  // the answer counts as cut.
  EXPECT_FALSE(answerLocation("HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1/", kGateway));  // cut head
  EXPECT_FALSE(answerLocation("", kGateway));
  // Compared byte for byte, including the order of the headers and the blank line at the end.
  EXPECT_EQ(searchRequest("urn:schemas-upnp-org:service:WANIPConnection:1"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
            "urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
}

// `control` goes into the XML unescaped, which lets cases pass in spaces or an entity reference
// such as &x;.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
         "</controlURL></service>";
}

// `rootServices` belong to the root device itself and `children` to the devices below it, so a
// case can place a service at a chosen depth. An empty `urlBase` leaves the element out, and
// relative control URLs then resolve against kLocation.
std::string description(const std::string& rootServices, const std::string& children, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (urlBase.empty() ? "" : "<URLBase>" + urlBase + "</URLBase>") +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><serviceList>" +
         rootServices + "</serviceList><deviceList>" + children + "</deviceList></device></root>";
}

// Nested devices carry no deviceType, so cases that expect a service inside them also show that
// the search works without one.
std::string device(const std::string& services, const std::string& children = "") {
  return "<device><serviceList>" + services + "</serviceList><deviceList>" + children + "</deviceList></device>";
}

// Its port, 5000, reappears in the expected control URLs; the URLBase case expects 6000 instead,
// which shows which base was used.
const std::string kLocation = "http://192.168.1.1:5000/rootDesc.xml";

struct DescriptionCase {
  const char* name;
  std::string xml;
  const char* type;     // nullptr: failure
  const char* control;  // or the failure's message
};

class Description : public ::testing::TestWithParam<DescriptionCase> {};

// A failure is matched by its exact message, so rewording an error in controlEndpoint means
// changing the table too.
TEST_P(Description, ChoosesTheEndpoint) {
  const DescriptionCase& c = GetParam();
  auto endpoint = controlEndpoint(c.xml, kLocation, kGateway);
  if (c.type == nullptr) {
    // ASSERT rather than EXPECT: error() on the next line needs a failed result.
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().message(), c.control);
  } else {
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    EXPECT_EQ(endpoint->serviceType, c.type);
    EXPECT_EQ(endpoint->controlURL, c.control);
  }
}

// Service type outweighs position: version 2 is chosen although version 1 is listed before it.
// Within one type the search goes depth first, a device's own services before its children, so
// /deep in the first child beats /shallow in the second. A blank or foreign control URL passes the
// choice on to the next candidate, whereas a foreign URLBase fails the whole document. Spaces
// around a control URL or URLBase are trimmed, but a service type with a leading space does not
// match. An entity reference stays as written, so &x; ends up in the URL.
INSTANTIATE_TEST_SUITE_P(
    Documents, Description,
    ::testing::Values(
        DescriptionCase{"nested_ip_connection",
                        description("", device("", device(service(kWANIPConnection1, "/ctl/IPConn")))),
                        kWANIPConnection1, "http://192.168.1.1:5000/ctl/IPConn"},
        DescriptionCase{"version_2_preferred",
                        description("", device("", device(service(kWANIPConnection1, "/ctl/v1") +
                                                          service(kWANIPConnection2, "/ctl/v2")))),
                        kWANIPConnection2, "http://192.168.1.1:5000/ctl/v2"},
        DescriptionCase{"ppp_last",
                        description("", device(service(kWANPPPConnection1, "/ctl/ppp"))), kWANPPPConnection1,
                        "http://192.168.1.1:5000/ctl/ppp"},
        DescriptionCase{"depth_first_own_services_before_children",
                        description(service(kWANIPConnection1, "/root"), device(service(kWANIPConnection1, "/child"))),
                        kWANIPConnection1, "http://192.168.1.1:5000/root"},
        DescriptionCase{"depth_first_first_child_subtree_first",
                        description("", device("", device(service(kWANIPConnection1, "/deep"))) +
                                            device(service(kWANIPConnection1, "/shallow"))),
                        kWANIPConnection1, "http://192.168.1.1:5000/deep"},
        DescriptionCase{"blank_control_url_passed_over",
                        description(service(kWANIPConnection1, "  ") + service(kWANIPConnection1, " /ok "), ""),
                        kWANIPConnection1, "http://192.168.1.1:5000/ok"},
        DescriptionCase{"type_compared_untrimmed",
                        description(service(std::string(" ") + kWANIPConnection1, "/spaced") +
                                        service(kWANPPPConnection1, "/ppp"), ""),
                        kWANPPPConnection1, "http://192.168.1.1:5000/ppp"},
        DescriptionCase{"url_base_used",
                        description(service(kWANIPConnection1, "ctl"), "", " http://192.168.1.1:6000/base/ "),
                        kWANIPConnection1, "http://192.168.1.1:6000/base/ctl"},
        DescriptionCase{"foreign_url_base", description(service(kWANIPConnection1, "/ctl"), "", "http://10.0.0.1:5000/"),
                        nullptr, "device URL base differs from the selected gateway"},
        DescriptionCase{"foreign_control_url_falls_to_next_type",
                        description(service(kWANIPConnection2, "http://10.0.0.1/ctl") + service(kWANIPConnection1, "/ok"), ""),
                        kWANIPConnection1, "http://192.168.1.1:5000/ok"},
        DescriptionCase{"only_foreign_control_urls",
                        description(service(kWANIPConnection1, "http://10.0.0.1/ctl"), ""), nullptr,
                        "no supported WAN control endpoint on the gateway"},
        DescriptionCase{"no_wan_service", description(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), ""),
                        nullptr, "no supported WAN control endpoint on the gateway"},
        DescriptionCase{"not_xml", "<root><device>", nullptr, "could not read gateway device description"},
        DescriptionCase{"entity_not_expanded",
                        "<!DOCTYPE r [<!ENTITY x \"/evil\">]><root><device><serviceList>" +
                            service(kWANIPConnection1, "&x;") + "</serviceList></device></root>",
                        kWANIPConnection1, "http://192.168.1.1:5000/&x;"}),
    [](const auto& info) { return info.param.name; });

// Arguments keep the order they are given in. An empty one is still written as an opening and a
// closing tag, and "a<&>" becomes a&lt;&amp;&gt;, so a value cannot alter the envelope around it.
TEST(SoapEnvelope, NamesTheServiceAndEscapesArguments) {
  EXPECT_EQ(soapEnvelope(kWANIPConnection1, "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewX", "a<&>"}}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost><NewX>a&lt;&amp;&gt;"
            "</NewX></u:DeletePortMapping></s:Body></s:Envelope>\r\n");
}

// A complete UPnP fault, used three ways below: as it is with status 500, with its code changed to
// letters, and under status 403.
const char* kFault =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
    "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry"
    "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";

// soapAnswer takes the HTTP status, the body and the action's name. Success gives the outputs as
// name and value pairs; a readable UPnP fault gives an IgdSoapFault with its code, and other
// failures give an error of a different type.
TEST(SoapAnswer, ReadsOutputsAndFaults) {
  // The action is passed without the "Response" that the answer's element adds to it. The made-up
  // namespace urn:x is accepted here.
  auto out = soapAnswer(200,
                        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                        "<u:GetExternalIPAddressResponse xmlns:u=\"urn:x\"><NewExternalIPAddress>93.184.216.34"
                        "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
                        "GetExternalIPAddress");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0], (std::pair<std::string, std::string>{"NewExternalIPAddress", "93.184.216.34"}));

  auto fault = soapAnswer(500, kFault, "AddPortMapping");
  ASSERT_FALSE(fault);
  // as<> gives a null pointer for an error of another type, so this assertion guards the
  // dereference on the next line.
  ASSERT_NE(as<IgdSoapFault>(fault.error()), nullptr);
  EXPECT_EQ(as<IgdSoapFault>(fault.error())->code(), 718);

  // Anything else is no fault with a code: it cannot be mistaken for one.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, "<html>Internal error</html>"},
           {500, std::string(kFault).replace(std::string(kFault).find("718"), 3, "abc")},
           {200, "<s:Envelope><s:Body><u:OtherResponse/></s:Body></s:Envelope>"},
           {200, "not xml"},
           {403, kFault}}) {
    // A code needs status 500 and a numeric errorCode together: an HTML page under 500 has no
    // fault, "abc" is no number, and under 403 even the complete fault yields no code. The two
    // bodies under 200 fail because one answers another action and the other is not XML.
    auto failed = soapAnswer(status, body, "AddPortMapping");
    ASSERT_FALSE(failed) << body;
    // The call still has to fail, as asserted above; what is checked here is that the error's type
    // carries no fault code.
    EXPECT_EQ(as<IgdSoapFault>(failed.error()), nullptr) << body;
  }
}

}  // namespace
}  // namespace tavlin::router
