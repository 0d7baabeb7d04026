// One certificate from the CA: a new order for the identifier, its authorization answered by
// tls-alpn-01, the finalization with a fresh key, and the chain, checked before it is returned.
#pragma once

#include <chrono>
#include <string>

#include "acme/certificate.h"
#include "acme/client.h"
#include "acme/responder.h"
#include "base/clock.h"

namespace tavlin::acme {

struct ObtainOptions {
  // "shortlived" for IP addresses (the CA's default profile for names).
  bool shortlivedForAddresses = true;
  // How long to wait for the CA to validate and to issue.
  std::chrono::seconds pollLimit{120};
  Clock* clock = &Clock::steady();
};

struct Obtained {
  IssuedCertificate certificate;
  std::string keyPem;
};

Result<Obtained> obtainCertificate(const Context& context, Client& client, const Identifier& id,
                                   ChallengeResponder& responder, const ObtainOptions& options = {});

}  // namespace tavlin::acme
