// The program users run: Let's Encrypt's production directory with the system's roots, and
// nothing else (test builds link lab_from_env.cpp instead).
#include "acme/client.h"

namespace tavlin::acme {

Issuer configuredIssuer() { return productionIssuer(); }

}  // namespace tavlin::acme
