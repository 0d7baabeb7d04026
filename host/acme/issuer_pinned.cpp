// The program users run: Let's Encrypt's production directory with the system's roots, its
// certificates judged by the system's roots too, and nothing else (test builds link lab_from_env.cpp instead).
#include "acme/client.h"

namespace tavlin::acme {

Issuer configuredIssuer() { return productionIssuer(); }

std::optional<std::string> configuredIssuedRoots() { return std::nullopt; }

}  // namespace tavlin::acme
