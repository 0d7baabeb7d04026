/*
 * Holds the challenge certificates of pending validations, keyed by the server name a validation
 * sends. set and clear bracket a validation while forHello looks certificates up for handshakes,
 * so mu_ guards the map.
 */
#include "acme/responder.h"

#include "base/text.h"

namespace tavlin::acme {

Error ChallengeResponder::set(const Identifier& id, std::string_view keyAuthorization) {
  auto credential = challengeCertificate(id, keyAuthorization);
  if (!credential) return credential.error();
  // Taken only after the certificate is built, so lookups do not wait for that work.
  std::lock_guard lock(mu_);
  byServerName_.insert_or_assign(validationServerName(id), std::move(*credential));
  return {};
}

void ChallengeResponder::clear(const Identifier& id) {
  std::lock_guard lock(mu_);
  byServerName_.erase(validationServerName(id));
}

std::optional<TlsCredential> ChallengeResponder::forHello(std::string_view serverName,
                                                          const std::vector<std::string_view>& alpn) const {
  // Exactly the one protocol: a client that also offers h2 is a browser, not a validation.
  if (alpn.size() != 1 || alpn.front() != kAcmeTlsProtocol || serverName.empty() || serverName.size() > 253) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  const auto it = byServerName_.find(asciiLower(serverName));
  if (it == byServerName_.end()) return std::nullopt;
  // Returns a copy, so a later clear does not remove the map entry from under the caller.
  return it->second;
}

}  // namespace tavlin::acme
