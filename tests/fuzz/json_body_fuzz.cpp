// Feeds arbitrary bytes to the strict decoder of control request bodies, with the fields of the
// start body. Nothing may throw or crash, and a body that passes keeps the decoder's promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = tavlin::parseStrictObject(text, {{"host", tavlin::Json::value_t::string},
                                               {"acceptTerms", tavlin::Json::value_t::boolean}});
  if (!body) return 0;
  check(text.find('\0') == std::string_view::npos);
  check(body->is_object());
  for (auto it = body->begin(); it != body->end(); ++it) {
    check(tavlin::equalFold(it.key(), "host") || tavlin::equalFold(it.key(), "acceptTerms"));
  }
  // What the handler does next with a decoded body.
  (void)tavlin::memberString(*body, "host");
  (void)tavlin::memberBool(*body, "acceptTerms");
  const std::string again = tavlin::dumpCompact(*body);
  check(tavlin::parseJson(again).has_value());
  return 0;
}
