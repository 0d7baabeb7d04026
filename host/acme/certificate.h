// X.509 work for ACME: the tls-alpn-01 challenge certificate (RFC 8737), the CSR of a new
// certificate, and the checks an issued chain must pass before it is used.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "acme/identifier.h"
#include "acme/key.h"

typedef struct x509_st X509;

namespace tavlin::acme {

struct X509Free {
  void operator()(X509* x) const;
};
using X509Ptr = std::shared_ptr<X509>;

// A certificate and its key, ready for a TLS handshake.
struct TlsCredential {
  X509Ptr certificate;
  EcKey key;
};

// Self-signed, for `id`, with the critical acmeIdentifier extension holding the SHA-256 of
// `keyAuthorization`.
Result<TlsCredential> challengeCertificate(const Identifier& id, std::string_view keyAuthorization);

// A DER certificate request for `id` signed by `key`.
Result<std::string> certificateRequest(const Identifier& id, const EcKey& key);

struct IssuedCertificate {
  std::string chainPem;  // the leaf first
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

// Reads a PEM chain and checks that its first certificate is for `id` and carries `key`'s
// public key.
Result<IssuedCertificate> checkChain(std::string_view chainPem, const Identifier& id, const EcKey& key);

}  // namespace tavlin::acme
