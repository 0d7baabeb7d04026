/*
 * Exercises the store against real files in a temporary directory, with certificates made and
 * signed on the spot instead of by a CA, and then checks the timing rules for renewals and
 * retries. Two kinds of result are told apart: an Error that tests true is a failure, while a load
 * that succeeds with an empty optional means no usable certificate.
 */
#include "acme/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acme/manager.h"
#include "acme/problem.h"
#include "acme_lab.h"
#include "temp_dir.h"

namespace tavlin::acme {
namespace {

// A self-issued certificate for `id` with `key`, standing in for a CA's chain.
Obtained selfIssued(const Identifier& id, int days = 90) {
  auto key = EcKey::generate().value();
  auto credential = challengeCertificate(id, "x").value();  // a certificate for the name...
  // ...re-keyed and re-signed with the certificate's own key.
  X509_set_pubkey(credential.certificate.get(), key.get());
  // The dates count from now: 90 days are 7776000 seconds. They are set before X509_sign, because
  // the signature covers them.
  X509_gmtime_adj(X509_getm_notBefore(credential.certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(credential.certificate.get()), days * 86400L);
  X509_sign(credential.certificate.get(), key.get(), EVP_sha256());
  return Obtained{checkChain(testing::pemOf(credential.certificate.get()), id, key).value(), key.privatePem()};
}

// store_ is built from dir_.path(), so dir_ has to stay declared before it.
class Store : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  CertificateStore store_{dir_.path()};
  const Identifier id_ = identifierFor("music.example.com");
};

TEST_F(Store, KeepsThePairAndTheAccount) {
  EXPECT_FALSE(store_.load(id_).value());
  const Obtained obtained = selfIssued(id_);
  ASSERT_FALSE(store_.save(id_, obtained));
  auto loaded = store_.load(id_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->certificate.chainPem, obtained.certificate.chainPem);
  EXPECT_EQ((*loaded)->key.privatePem(), obtained.keyPem);
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/music.example.com.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto first = store_.account("https://ca.example/dir");
  ASSERT_TRUE(first);
  first->url = "https://ca.example/acct/1";
  ASSERT_FALSE(store_.saveAccountURL("https://ca.example/dir", *first));
  // A second store over the same directory shows that the account comes from the disk and not from
  // the first object.
  auto again = CertificateStore(dir_.path()).account("https://ca.example/dir");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key.thumbprint(), first->key.thumbprint());
  EXPECT_EQ(again->url, "https://ca.example/acct/1");
  auto otherCA = store_.account("https://other.example/dir");
  ASSERT_TRUE(otherCA);
  EXPECT_NE(otherCA->key.thumbprint(), first->key.thumbprint());
}

TEST_F(Store, APairThatDoesNotAgreeIsNoCertificate) {
  const Obtained a = selfIssued(id_), b = selfIssued(id_);
  // Writes behind the store's back; the temporary stream closes at the end of the statement, so
  // the text is on file before load() reads it.
  const auto write = [&](const std::string& text) { std::ofstream(dir_.path() + "/music.example.com.json") << text; };
  // dump() adds the quotes and escapes the line breaks of the PEM text, which JSON does not allow
  // inside a string.
  write(R"({"key":)" + Json(a.keyPem).dump() + R"(,"chain":)" + Json(b.certificate.chainPem).dump() + "}");
  EXPECT_FALSE(store_.load(id_).value()) << "a key beside another key's chain";
  write(R"({"key":)" + Json(a.keyPem).dump() + R"(,"chain":)" + Json(a.certificate.chainPem).dump() + "}");
  EXPECT_TRUE(store_.load(id_).value());
  EXPECT_FALSE(store_.load(identifierFor("other.example.com")).value());
  const std::string whole = R"({"key":)" + Json(a.keyPem).dump() + R"(,"chain":)" + Json(a.certificate.chainPem).dump() + "}";
  write(whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(store_.load(id_).value()) << "a truncated file";
}

TEST_F(Store, RefusesLinksAndNamesThatAreNoFileNames) {
  std::filesystem::create_symlink("/etc/hostname", dir_.path() + "/music.example.com.json");
  // No value() here: the load itself has to fail, since the link counts as present and must not be
  // followed.
  EXPECT_FALSE(store_.load(id_));
  EXPECT_FALSE(store_.load({"dns", "../escape"}));
  EXPECT_EQ(store_.save({"dns", "a/b"}, selfIssued(id_)).message(), "acme: no file name for a/b");
}

TEST_F(Store, MakesItsDirectoryPrivateAndRefusesAnOpenOne) {
  const std::string inner = dir_.path() + "/certificates";
  CertificateStore made(inner);
  ASSERT_FALSE(made.save(id_, selfIssued(id_)));
  struct stat st;
  ASSERT_EQ(::stat(inner.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Widening the mode afterwards makes loading, saving and account() fail alike.
  ASSERT_EQ(::chmod(inner.c_str(), 0755), 0);
  EXPECT_FALSE(made.load(id_));
  EXPECT_TRUE(made.save(id_, selfIssued(id_)));
  EXPECT_FALSE(made.account("https://ca.example/dir"));
}

TEST(RenewalTime, AThirdLeftOrHalfForShortLives) {
  using namespace std::chrono;
  const system_clock::time_point start{};
  EXPECT_EQ(renewalTime({"", start, start + hours(24 * 90)}), start + hours(24 * 60));
  EXPECT_EQ(renewalTime({"", start, start + hours(24 * 6)}), start + hours(24 * 3));
  // Ten days are 240 hours; a third is 80, so renewal falls at hour 160. Half the life would give
  // hour 120.
  EXPECT_EQ(renewalTime({"", start, start + hours(24 * 10)}), start + hours(24 * 10) - hours(24 * 10) / 3);
}

TEST(RetryDelay, BacksOffWithJitterAndHonoursARateLimit) {
  using namespace std::chrono;
  // The delay is random, so one draw proves little; each of the 50 has to fall between the base
  // and one and a half times the base.
  for (int i = 0; i < 50; ++i) {
    const auto delay = retryDelay(seconds(60), newError("CA unavailable"));
    EXPECT_GE(delay, seconds(60));
    EXPECT_LE(delay, seconds(90));
  }
  Problem limited;
  limited.type = std::string(kErrorPrefix) + "rateLimited";
  limited.retryAfterSeconds = 3600;
  EXPECT_EQ(retryDelay(seconds(60), makeError<Problem>(limited)), seconds(3600));
}

}  // namespace
}  // namespace tavlin::acme
