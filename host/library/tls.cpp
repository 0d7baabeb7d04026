#include "library/tls.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/unique_fd.h"

namespace tavlin::library {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Error openSslError(const char* what) { return newError(std::string("certificate: ") + what); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Error writePrivate(const std::string& path, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return systemError("create " + path, errno);
  if (Error err = writeAll(fd.get(), bytes, path)) return err;
  if (::close(fd.release()) != 0) return systemError("close " + path, errno);
  return Error();
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace

Result<std::string> makeTLS(const std::string& sessionDir) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return fail(openSslError("out of memory"));

  // A serial number drawn uniformly from [0, 2^128).
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return fail(openSslError("random serial"));
  BIGNUM* serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  const bool serialSet = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  if (!serialSet) return fail(openSslError("serial"));

  // A subject, although the certificate is only ever matched by its address: libcurl refuses a
  // peer certificate whose issuer name is empty ("couldn't get X509-issuer name").
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  const bool built =
      X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 && addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1") &&
      addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth") && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return fail(openSslError("cannot build the launch certificate"));

  Bio keyBio(BIO_new(BIO_s_mem()));
  // "type-specific" is the SEC 1 form: "BEGIN EC PRIVATE KEY".
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  const bool encoded = encoder != nullptr && OSSL_ENCODER_to_bio(encoder, keyBio.get()) == 1;
  OSSL_ENCODER_CTX_free(encoder);
  if (!encoded) return fail(openSslError("cannot encode the key"));
  Bio certBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1) return fail(openSslError("cannot encode the certificate"));

  const std::string certPem = bioText(certBio.get());
  if (Error err = writePrivate(joinPath(sessionDir, "key.pem"), bioText(keyBio.get()))) return fail(err);
  if (Error err = writePrivate(joinPath(sessionDir, "cert.pem"), certPem)) return fail(err);
  return certPem;
}

}  // namespace tavlin::library
