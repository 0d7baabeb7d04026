// Test builds only: the peers the host would otherwise have pinned, read from the JSON object in
// TAVLIN_TEST_LAB, so that black-box tests can put their own in place:
//   "release":       the Navidrome release table (baseURL, rootPem, artifacts)
//   "acmeDirectory": the ACME directory URL of a test CA
//   "acmeRootsPem":  the roots trusted for that CA
//   "acmeIssuedRootsPem": the root its certificates lead to (what the origin's readiness check trusts)
// The host that users run links library/release.cpp and acme/issuer_pinned.cpp instead, where
// these are constants that nothing outside the program can change.
#include <cstdlib>

#include "acme/client.h"
#include "base/json.h"
#include "library/release.h"

namespace tavlin {
namespace {

const Json& lab() {
  static const Json settings = [] {
    const char* text = std::getenv("TAVLIN_TEST_LAB");
    auto parsed = parseJson(text != nullptr ? text : "{}");
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }();
  return settings;
}

}  // namespace

namespace library {

const ReleaseSource& productionRelease() {
  static const ReleaseSource release = [] {
    ReleaseSource r;
    const Json* parsed = findMember(lab(), "release");
    if (parsed == nullptr || !parsed->is_object()) return r;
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

}  // namespace library

namespace acme {

Issuer configuredIssuer() {
  return {memberString(lab(), "acmeDirectory").value_or(""), memberString(lab(), "acmeRootsPem")};
}

std::optional<std::string> configuredIssuedRoots() { return memberString(lab(), "acmeIssuedRootsPem"); }

}  // namespace acme
}  // namespace tavlin
