// The UPnP IGD actions the host uses, spoken as SOAP to one control URL through the pinned
// HTTP client. A SOAP fault comes back as an IgdSoapFault with the router's UPnP error code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "router/home.h"
#include "router/igd_description.h"

namespace tavlin::router {

// One port mapping as the router reports it.
struct Entry {
  uint16_t port = 0;     // internal port
  std::string host;      // internal client
  bool enabled = false;
  std::string name;      // description
  uint32_t ttl = 0;      // lease duration in seconds; 0 means permanent
  bool operator==(const Entry&) const = default;
};

// What AddPortMapping and AddAnyPortMapping are asked for (remote host empty, protocol TCP).
struct MappingRequest {
  uint16_t external = 0;
  uint16_t internal = 0;
  std::string client;       // the LAN address, dotted
  std::string description;
  uint32_t leaseSeconds = 0;
};

class IgdSoapFault final : public ErrorValue {
 public:
  IgdSoapFault(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // AddAnyPortMapping is there (WANIPConnection:2).
  virtual bool offersAddAny() const = 0;
  virtual Result<std::string> getExternalIPAddress(const Context& context) = 0;
  virtual Result<Entry> getSpecificPortMappingEntry(const Context& context, uint16_t external) = 0;
  virtual Error addPortMapping(const Context& context, const MappingRequest& mapping) = 0;
  // The external port the router reserved.
  virtual Result<uint16_t> addAnyPortMapping(const Context& context, const MappingRequest& mapping) = 0;
  virtual Error deletePortMapping(const Context& context, uint16_t external) = 0;
};

// The client for `endpoint`, sending through pinnedFetch with `home`.
std::unique_ptr<IgdClient> soapClient(Home home, ControlEndpoint endpoint);

// The SOAP text of one action and the reading of its answer, on their own for tests and fuzzing.
std::string soapEnvelope(const std::string& serviceType, const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& arguments);
// The output arguments of a 200 answer to `action`, or the fault of a 500 answer.
Result<std::vector<std::pair<std::string, std::string>>> soapAnswer(int status, std::string_view body,
                                                                   const std::string& action);

}  // namespace tavlin::router
