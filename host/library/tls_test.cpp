#include "library/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tavlin::library {
namespace {

namespace fs = std::filesystem;

TEST(LaunchCertificate, SelfSignedForLoopbackWithPrivateFiles) {
  tavlin::testing::TempDir session;
  auto pem = makeTLS(session.path());
  ASSERT_TRUE(pem) << pem.error().message();
  const fs::path dir = session.path();
  EXPECT_EQ(tavlin::testing::readFileText(dir / "cert.pem"), *pem);
  EXPECT_TRUE(tavlin::testing::readFileText(dir / "key.pem").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  for (const char* name : {"cert.pem", "key.pem"}) {
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, key), 1);  // its own issuer
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  X509_free(cert);

  // a second launch never reuses the files
  EXPECT_FALSE(makeTLS(session.path()));
}

}  // namespace
}  // namespace tavlin::library
