// TLS for the server core: the certificate is chosen per connection from what the ClientHello
// asks for (server name and application protocols), so that one listener serves the site, the
// ACME tls-alpn-01 validation, and a certificate renewed while it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavlin::net {

// The key exchanges a handshake offers or accepts, in this order: OpenSSL's own, written out so
// that a machine's configuration cannot put a slow curve first (in OpenSSL 3.0 one P-384 exchange
// costs about what twenty X25519 ones do).
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:X448:P-521:P-384";

// A certificate chain and its key, shared between the handshakes that use it.
struct TlsCertificate {
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;  // the intermediates, in order
  std::shared_ptr<EVP_PKEY> key;

  // From PEM texts: the chain (leaf first) and the private key.
  static Result<std::shared_ptr<const TlsCertificate>> fromPem(std::string_view chainPem, std::string_view keyPem);
};

struct TlsHello {
  std::string serverName;  // empty when the client sent none (a phone dialling a bare address)
  std::vector<std::string> protocols;  // the ALPN names, in the client's order
};

struct TlsChoice {
  std::shared_ptr<const TlsCertificate> certificate;
  // The handshake is all this connection gets (an ACME validation): closed right after it.
  bool handshakeOnly = false;
};

// None refuses the handshake.
using CertificateSelector = std::function<std::optional<TlsChoice>(const TlsHello&)>;

struct TlsOptions {
  CertificateSelector select;
  // The application protocols this server speaks, in its order of preference.
  std::vector<std::string> protocols{"h2", "http/1.1", "acme-tls/1"};
};

}  // namespace tavlin::net
