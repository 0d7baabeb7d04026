/*
 * Builds the self-signed challenge certificate and the DER request for a CA, and judges the PEM
 * chain that comes back. Both builders take their subjectAltName from one helper, so names and
 * addresses are encoded the same way in each. The key ties the last two steps together: a chain
 * passes checkChain only with the key whose public half went into the request. No state is kept
 * between calls, and a failed build step returns an error instead of a partial object.
 */
#include "acme/certificate.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "acme/bio.h"
#include "base/random.h"

namespace tavlin::acme {
namespace {

struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct OctetFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
// Frees the elements along with the stack, so an extension that was pushed must not be freed
// again.
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

// The subjectAltName for `id`, as OpenSSL's configuration syntax writes it.
std::string altName(const Identifier& id) { return (id.type == "ip" ? "IP:" : "DNS:") + id.value; }

// The caller owns the result, which is null when OpenSSL cannot parse the value, as for type "ip"
// with text that is no address.
X509_EXTENSION* sanExtension(const Identifier& id) {
  return X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altName(id).c_str());
}

std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // An unreadable time becomes the epoch, so as an expiry it reads as long past.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

void X509Free::operator()(X509* x) const { X509_free(x); }

Result<TlsCredential> challengeCertificate(const Identifier& id, std::string_view keyAuthorization) {
  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  X509Ptr cert(X509_new(), X509Free{});
  const Error failed = newError("acme: cannot build the challenge certificate");
  if (!cert) return fail(failed);
  // The bytes are read big-endian, so clearing the top bit of byte 0 (0xff becomes 0x7f) keeps the
  // DER integer within 16 bytes, with no leading zero added for the sign.
  auto serial = randomBytes(16);
  if (!serial) return fail(serial.error());
  (*serial)[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 16, nullptr);
  const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 encodes X.509 v3, which extensions require. Starting a day back tolerates a peer
  // whose clock is up to a day slow. Issuer is set from the finished subject, so the CN must be
  // added first.
  const bool ok = serialSet && X509_set_version(cert.get(), 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key->get()) == 1;
  if (!ok) return fail(failed);
  std::unique_ptr<X509_EXTENSION, ExtFree> san(sanExtension(id));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return fail(failed);
  // id-pe-acmeIdentifier: critical, its value the DER of an OCTET STRING of the digest.
  unsigned char digest[32];
  EVP_Digest(keyAuthorization.data(), keyAuthorization.size(), digest, nullptr, EVP_sha256(), nullptr);
  // Tag 0x04 and length 0x20 (32) precede the digest, 34 bytes in all. The explicit 2 gives the
  // header its length.
  std::string inner = std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32);
  std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> value(ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size())) != 1) {
    return fail(failed);
  }
  std::unique_ptr<X509_EXTENSION, ExtFree> acme(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!acme || X509_add_ext(cert.get(), acme.get(), -1) != 1) return fail(failed);
  // Signing comes last because the signature covers the names, dates, key and both extensions.
  // Success returns the signature's size, hence the test for <= 0.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) return fail(failed);
  return TlsCredential{std::move(cert), std::move(*key)};
}

Result<std::string> certificateRequest(const Identifier& id, const EcKey& key) {
  const Error failed = newError("acme: cannot build the certificate request");
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) return fail(failed);
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = sanExtension(id);
  // A successful push hands the extension to the stack; until then it is a raw pointer, so the
  // failure path frees it by hand, null included.
  if (!extensions || san == nullptr || sk_X509_EXTENSION_push(extensions.get(), san) == 0) {
    X509_EXTENSION_free(san);
    return fail(failed);
  }
  if (X509_REQ_add_extensions(req.get(), extensions.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(failed);
  }
  // The first call only measures. The second advances the pointer it is given, so it gets a
  // separate one and der keeps its start.
  const int length = i2d_X509_REQ(req.get(), nullptr);
  if (length <= 0) return fail(failed);
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

Result<IssuedCertificate> checkChain(std::string_view chainPem, const Identifier& id, const EcKey& key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  // Parses just the first certificate; whatever follows it is passed on as text. A failed BIO and
  // unparsable text both end in the same error.
  X509Ptr leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509Free{});
  if (!leaf) return fail(newError("acme: the certificate chain is unreadable"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return fail(newError("acme: the certificate does not carry this certificate's key"));
  }
  // Addresses and names are matched by different rules, so the type picks the call. Comparing with
  // 1 also refuses the negative results that report an internal error.
  const bool names = id.type == "ip" ? X509_check_ip_asc(leaf.get(), id.value.c_str(), 0) == 1
                                     : X509_check_host(leaf.get(), id.value.c_str(), id.value.size(), 0, nullptr) == 1;
  if (!names) return fail(newError("acme: the certificate is not for " + id.value));
  // The dates are reported, not compared with the clock here.
  return IssuedCertificate{std::string(chainPem), timeOf(X509_get0_notBefore(leaf.get())),
                           timeOf(X509_get0_notAfter(leaf.get()))};
}

}  // namespace tavlin::acme
