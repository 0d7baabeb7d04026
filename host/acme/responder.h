// The tls-alpn-01 answer: while a validation is pending, a TLS connection that offers exactly
// "acme-tls/1" and names the identifier gets the challenge certificate, and the handshake is
// all it gets. The origin's TLS listener asks forHello from its ClientHello callback, so no
// second listener is needed.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/certificate.h"

namespace tavlin::acme {

inline constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";

class ChallengeResponder {
 public:
  Error set(const Identifier& id, std::string_view keyAuthorization);
  void clear(const Identifier& id);
  // The challenge credential for a ClientHello naming `serverName` and offering `alpn`.
  std::optional<TlsCredential> forHello(std::string_view serverName, const std::vector<std::string_view>& alpn) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TlsCredential> byServerName_;
};

}  // namespace tavlin::acme
