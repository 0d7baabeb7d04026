// The router lookup as the app runs it, for the lab tests: prints "<kind> <address>".
#include <cstdio>

#include "gateway_address.h"

int main() {
  using Kind = tavlin::connect::GatewayAddressResult::Kind;
  const auto result = tavlin::connect::GatewayAddress::inspect(tavlin::Context::background());
  const char* names[] = {"publicCandidate", "carrierNAT", "privateAddress", "noUsableInterface", "unsupported",
                         "unavailable"};
  std::printf("%s %s\n", names[static_cast<int>(result.kind)], result.address.c_str());
  return result.kind == Kind::publicCandidate ? 0 : 1;
}
