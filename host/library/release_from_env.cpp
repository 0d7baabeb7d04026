// Test builds only: the release table read from TAVLIN_TEST_RELEASE, so that black-box tests can
// serve a release of their own. The host that users run links release.cpp instead, where the
// address and the digests are constants that nothing outside the program can change.
#include <cstdlib>

#include "base/json.h"
#include "library/release.h"

namespace tavlin::library {

const ReleaseSource& productionRelease() {
  static const ReleaseSource release = [] {
    ReleaseSource r;
    const char* text = std::getenv("TAVLIN_TEST_RELEASE");
    auto parsed = parseJson(text != nullptr ? text : "{}");
    if (!parsed || !parsed->is_object()) return r;
    r.baseURL = memberString(*parsed, "baseURL").value_or("");
    if (auto pem = memberString(*parsed, "rootPem")) r.trustedRootPem = *pem;
    if (const Json* artifacts = findMember(*parsed, "artifacts"); artifacts && artifacts->is_object()) {
      for (auto it = artifacts->begin(); it != artifacts->end(); ++it) {
        r.artifacts[it.key()] = {memberString(*it, "file").value_or(""), memberString(*it, "archiveHash").value_or(""),
                                 memberString(*it, "binaryHash").value_or("")};
      }
    }
    return r;
  }();
  return release;
}

}  // namespace tavlin::library
