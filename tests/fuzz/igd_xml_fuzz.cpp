// Feeds arbitrary bytes as a device description and as a SOAP answer. Nothing may crash, a
// chosen control URL names the gateway, and a fault carries a code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/igd_client.h"
#include "router/igd_description.h"
#include "router/pinned_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlin;
  static const auto gateway = *address::IP::parse("192.168.1.1");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto endpoint = router::controlEndpoint(bytes, "http://192.168.1.1:5000/rootDesc.xml", gateway)) {
    if (!router::isGatewayURL(endpoint->controlURL, gateway)) std::abort();
  }
  for (const int status : {200, 500}) {
    auto answer = router::soapAnswer(status, bytes, "GetSpecificPortMappingEntry");
    if (!answer && status == 200 && as<router::IgdSoapFault>(answer.error()) != nullptr) std::abort();
  }
  return 0;
}
