// P-256 keys for ACME: the account key that signs every request (JWS ES256, RFC 7518 §3.4) and
// the fresh key of each certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tavlin::acme {

class EcKey {
 public:
  static Result<EcKey> generate();
  // A PKCS#8 or traditional PEM private key; refused unless it is P-256.
  static Result<EcKey> fromPem(std::string_view pem);

  std::string privatePem() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...} with the members in the order RFC 7638 hashes them.
  Json jwk() const;
  // The RFC 7638 thumbprint of the JWK, base64url.
  std::string thumbprint() const;
  // An ES256 signature: r and s as 32 bytes each.
  Result<std::string> sign(std::string_view data) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  explicit EcKey(EVP_PKEY* key) : key_(key, Free{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace tavlin::acme
