/*
 * Holds a P-256 private key and turns it into the forms ACME needs: PEM for keeping, a JWK and its
 * thumbprint, and raw signatures. Keys enter only through generate and fromPem, which settle the
 * curve, and the fixed 32-byte widths used elsewhere rely on that. Copies of an EcKey share one
 * reference-counted EVP_PKEY.
 */
#include "acme/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "acme/bio.h"
#include "base/random.h"

namespace tavlin::acme {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Big-endian, left-padded with zeros to 32 bytes: a coordinate that fits in 31 bytes still yields
// 32, as a JWK requires. Empty when the key lacks the parameter.
std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(32, '\0');
  BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// The type is tested first, so the group name is asked only of an EC key. OpenSSL reports P-256
// under the name prime256v1.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::string_view(group) == "prime256v1";
}

}  // namespace

void EcKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<EcKey> EcKey::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return fail(newError("cannot generate a P-256 key"));
  return EcKey(key);
}

Result<EcKey> EcKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return fail(newError("unreadable private key"));
  // Ownership is taken before the curve check, so a refused key is freed on return.
  EcKey out(key);
  if (!isP256(key)) return fail(newError("the private key is not a P-256 key"));
  return out;
}

std::string EcKey::privatePem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the PEM is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

Json EcKey::jwk() const {
  Json j = Json::object();
  j["crv"] = "P-256";
  j["kty"] = "EC";
  j["x"] = base64UrlEncode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  j["y"] = base64UrlEncode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  return j;
}

// Hashes the exact text of jwk(), so an extra member there or any change in how it is dumped would
// alter the thumbprint.
std::string EcKey::thumbprint() const {
  std::string digest(32, '\0');
  const std::string text = jwk().dump();
  EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr, EVP_sha256(), nullptr);
  return base64UrlEncode(digest);
}

Result<std::string> EcKey::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // Passing no buffer yields only an upper bound for the DER size; the second call replaces length
  // with the real one, which may be smaller.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(newError("cannot sign the ACME request"));
  }
  std::string der(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(newError("cannot sign the ACME request"));
  }
  // JWS wants r || s, not the DER sequence OpenSSL gives.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return fail(newError("cannot sign the ACME request"));
  std::string out(64, '\0');
  // Padding keeps s at offset 32 even when r is short: a 31-byte r is stored as one zero byte and
  // then its 31 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  return out;
}

}  // namespace tavlin::acme
