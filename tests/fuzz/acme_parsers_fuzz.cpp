// Feeds arbitrary bytes to what the host reads from strangers on the ACME path: the ClientHello
// extensions a TLS listener hands over (server name, ALPN), a CA's problem documents and the
// times of its renewal windows. Nothing
// may crash or read past the bytes, and what comes out lies within them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/client_hello.h"
#include "acme/problem.h"
#include "base/time_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto name = tavlin::net::parseServerName(bytes)) check(!name->empty() && within(*name, bytes));
  if (const auto alpn = tavlin::net::parseAlpn(bytes)) {
    check(!alpn->empty() && alpn->size() <= 32);
    for (std::string_view protocol : *alpn) check(!protocol.empty() && within(protocol, bytes));
  }
  if (const auto problem = tavlin::acme::parseProblem(400, bytes)) {
    (void)problem->message();
    (void)tavlin::acme::InboundValidationFailed(tavlin::makeError<tavlin::acme::Problem>(*problem));
  }
  // A time is read only from the whole text in its exact grammar: at least "YYYY-MM-DDTHH:MM:SSZ".
  if (tavlin::parseRfc3339(bytes)) check(bytes.size() >= 20 && bytes[4] == '-' && bytes[13] == ':');
  return 0;
}
