#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "acme/manager.h"
#include "acme/order.h"
#include "acme/problem.h"
#include "base/clock.h"
#include "base/child_process.h"
#include "base/unique_fd.h"
#include "net/http_server.h"
#include "net/listen.h"
#include "net/http_client.h"
#include "acme_lab.h"
#include "temp_dir.h"

namespace tavlin::acme {
namespace {

using testing::AlpnListener;
using testing::freePort;
using testing::Pebble;
using testing::verifyChain;

using namespace std::chrono_literals;

// ---- pieces ---------------------------------------------------------------------------------

TEST(Identifier, ValidationServerNames) {
  EXPECT_EQ(validationServerName(identifierFor("music.example.com")), "music.example.com");
  EXPECT_EQ(validationServerName(identifierFor("8.8.4.4")), "4.4.8.8.in-addr.arpa");
  EXPECT_EQ(validationServerName(identifierFor("10.33.22.11")), "11.22.33.10.in-addr.arpa");
  EXPECT_EQ(validationServerName(identifierFor("2001:db8::567:89ab")),
            "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_EQ(identifierFor("8.8.4.4").type, "ip");
  EXPECT_EQ(identifierFor("music.example.com").type, "dns");
}

TEST(ChallengeCertificate, CarriesTheCriticalDigestAndTheIdentifier) {
  for (const Identifier& id : {identifierFor("music.example.com"), identifierFor("93.184.216.34")}) {
    auto credential = challengeCertificate(id, "token.thumbprint");
    ASSERT_TRUE(credential) << credential.error().message();
    X509* cert = credential->certificate.get();
    EXPECT_EQ(X509_check_private_key(cert, credential->key.get()), 1);
    if (id.type == "ip") {
      EXPECT_EQ(X509_check_ip_asc(cert, id.value.c_str(), 0), 1);
    } else {
      EXPECT_EQ(X509_check_host(cert, id.value.c_str(), id.value.size(), 0, nullptr), 1);
    }
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    const int at = X509_get_ext_by_OBJ(cert, oid, -1);
    ASN1_OBJECT_free(oid);
    ASSERT_GE(at, 0);
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    unsigned char digest[32];
    const std::string keyAuthorization = "token.thumbprint";
    EVP_Digest(keyAuthorization.data(), keyAuthorization.size(), digest, nullptr, EVP_sha256(), nullptr);
    const std::string expected = std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)), expected);
  }
}

TEST(CheckChain, RefusesAnotherNameAnotherKeyAndNoCertificate) {
  const auto pem = testing::pemOf;
  auto credential = challengeCertificate(identifierFor("a.example.com"), "x").value();
  const std::string chain = pem(credential.certificate.get());
  EXPECT_TRUE(checkChain(chain, identifierFor("a.example.com"), credential.key));
  EXPECT_EQ(checkChain(chain, identifierFor("b.example.com"), credential.key).error().message(),
            "acme: the certificate is not for b.example.com");
  EXPECT_EQ(checkChain(chain, identifierFor("a.example.com"), *EcKey::generate()).error().message(),
            "acme: the certificate does not carry this certificate's key");
  EXPECT_EQ(checkChain("not a certificate", identifierFor("a.example.com"), credential.key).error().message(),
            "acme: the certificate chain is unreadable");
  auto address = challengeCertificate(identifierFor("93.184.216.34"), "x").value();
  EXPECT_TRUE(checkChain(pem(address.certificate.get()), identifierFor("93.184.216.34"), address.key));
  EXPECT_FALSE(checkChain(pem(address.certificate.get()), identifierFor("93.184.216.35"), address.key));
}

TEST(ChallengeResponder, AnswersOnlyAnAcmeOnlyHelloForAPendingName) {
  ChallengeResponder responder;
  const Identifier ip = identifierFor("93.184.216.34");
  ASSERT_FALSE(responder.set(ip, "t.k"));
  EXPECT_TRUE(responder.forHello("34.216.184.93.in-addr.arpa", {"acme-tls/1"}));
  EXPECT_TRUE(responder.forHello("34.216.184.93.IN-ADDR.ARPA", {"acme-tls/1"}));
  EXPECT_FALSE(responder.forHello("34.216.184.93.in-addr.arpa", {"h2", "acme-tls/1"}));
  EXPECT_FALSE(responder.forHello("34.216.184.93.in-addr.arpa", {"http/1.1"}));
  EXPECT_FALSE(responder.forHello("93.184.216.34", {"acme-tls/1"}));
  EXPECT_FALSE(responder.forHello(std::string(300, 'a'), {"acme-tls/1"}));
  responder.clear(ip);
  EXPECT_FALSE(responder.forHello("34.216.184.93.in-addr.arpa", {"acme-tls/1"}));
}

TEST(AccountKey, SignaturesVerifyAndSurviveStorage) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto again = EcKey::fromPem(key->privatePem());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->thumbprint(), key->thumbprint());
  EXPECT_EQ(key->jwk().dump().substr(0, 30), R"({"crv":"P-256","kty":"EC","x":)");
  auto signature = key->sign("payload");
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  // Back into DER for OpenSSL's own verification.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(signature->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, again->get());
  EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<size_t>(length), reinterpret_cast<const unsigned char*>("payload"), 7), 1);
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EXPECT_FALSE(EcKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(Problem, InboundValidationFailedByType) {
  const auto problem = [](std::string type, Json resource = Json()) {
    Problem p;
    p.type = std::string(kErrorPrefix) + type;
    p.resource = std::move(resource);
    return wrapf("acme: %w", makeError<Problem>(std::move(p)));
  };
  const Json alpnInvalid = Json::parse(R"({"status":"invalid","challenges":[{"type":"tls-alpn-01","status":"invalid"}]})");
  const Json alpnValid = Json::parse(R"({"status":"invalid","challenges":[{"type":"tls-alpn-01","status":"valid"}]})");
  EXPECT_TRUE(InboundValidationFailed(problem("tls")));
  EXPECT_TRUE(InboundValidationFailed(problem("connection")));
  EXPECT_TRUE(InboundValidationFailed(problem("incorrectResponse")));
  EXPECT_TRUE(InboundValidationFailed(problem("unauthorized", alpnInvalid)));
  EXPECT_FALSE(InboundValidationFailed(problem("unauthorized", alpnValid)));
  EXPECT_FALSE(InboundValidationFailed(problem("unauthorized")));
  EXPECT_FALSE(InboundValidationFailed(problem("rateLimited")));
  EXPECT_FALSE(InboundValidationFailed(problem("badNonce")));
  EXPECT_FALSE(InboundValidationFailed(newError("urn:ietf:params:acme:error:tls")));

  const auto parsed = parseProblem(429, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many",
      "subproblems":[{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"x"}]})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is("rateLimited"));
  EXPECT_EQ(parsed->status, 429);
  EXPECT_EQ(parsed->message(), "acme: rateLimited: too many; urn:ietf:params:acme:error:rejectedIdentifier: x");
  for (const char* notOne : {"", "[]", "{}", R"({"type":3})", "not json"}) EXPECT_FALSE(parseProblem(400, notOne)) << notOne;
}

TEST(SameOrigin, SchemeHostAndPort) {
  const char* base = "https://127.0.0.1:14000/dir";
  EXPECT_TRUE(sameOrigin("https://127.0.0.1:14000/order/1", base));
  EXPECT_FALSE(sameOrigin("https://127.0.0.1:14001/order/1", base));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:14000/order/1", base));
  EXPECT_FALSE(sameOrigin("https://127.0.0.2:14000/order/1", base));
  EXPECT_FALSE(sameOrigin("https://user@127.0.0.1:14000/order/1", base));
  EXPECT_FALSE(sameOrigin("/order/1", base));
}

// ---- against pebble -------------------------------------------------------------------------

TEST(Pebble, IssuesForADnsNameAndAnAddress) {
  ChallengeResponder responder;
  AlpnListener listener(responder);
  Pebble pebble(listener.port());
  ASSERT_TRUE(pebble.ready()) << "pebble did not start";
  auto account = EcKey::generate();
  ASSERT_TRUE(account);
  Client client(pebble.issuer(), *account);
  for (const char* name : {"music.example.com", "127.0.0.1"}) {
    const Identifier id = identifierFor(name);
    auto obtained = obtainCertificate(Context::background(), client, id, responder);
    ASSERT_TRUE(obtained) << name << ": " << obtained.error().message();
    EXPECT_EQ(verifyChain(obtained->certificate.chainPem, pebble.issuingRoot()), "") << name;
    EXPECT_GT(obtained->certificate.notAfter, std::chrono::system_clock::now()) << name;
    auto key = EcKey::fromPem(obtained->keyPem);
    ASSERT_TRUE(key);
    EXPECT_TRUE(checkChain(obtained->certificate.chainPem, id, *key)) << name;
  }
  EXPECT_GE(listener.handshakes(), 2);  // the CA's validations reached the listener
  EXPECT_FALSE(client.accountURL().empty());
}

TEST(Pebble, RefusedNoncesAreRetried) {
  ChallengeResponder responder;
  AlpnListener listener(responder);
  Pebble pebble(listener.port(), 20);  // a fifth of good nonces refused
  ASSERT_TRUE(pebble.ready());
  Client client(pebble.issuer(), *EcKey::generate());
  for (const char* name : {"nonces.example.com", "more-nonces.example.com"}) {
    auto obtained = obtainCertificate(Context::background(), client, identifierFor(name), responder);
    EXPECT_TRUE(obtained) << obtained.error().message();
  }
}

TEST(Pebble, ACAThatCannotReachThisComputerIsRecognised) {
  ChallengeResponder responder;
  Pebble pebble(freePort());  // nothing listens where the CA validates
  ASSERT_TRUE(pebble.ready());
  Client client(pebble.issuer(), *EcKey::generate());
  auto obtained = obtainCertificate(Context::background(), client, identifierFor("unreachable.example.com"), responder);
  ASSERT_FALSE(obtained);
  EXPECT_TRUE(InboundValidationFailed(obtained.error())) << obtained.error().message();
  ASSERT_NE(as<Problem>(obtained.error()), nullptr);
  EXPECT_NE(as<Problem>(obtained.error())->url.find("/authZ/"), std::string::npos) << as<Problem>(obtained.error())->url;
}


// ---- the certificate manager ------------------------------------------------------------------

class ManagerTest : public ::testing::Test {
 protected:
  ManagerOptions options(const Issuer& issuer, const std::string& name) {
    ManagerOptions o{.issuer = issuer, .storageDir = dir_.path(), .name = name, .responder = &responder_};
    o.install = [this](const StoredCertificate& c) {
      std::lock_guard lock(mu_);
      installed_.push_back(c.certificate.chainPem);
      if (installed_.size() == backToTodayAfter_) skew_ = {};
    };
    o.now = [this] { return std::chrono::system_clock::now() + skew_; };
    return o;
  }
  testing::TempDir dir_;
  // A certificate for `name` from a pebble of its own, kept in the store as a past run left it.
  Obtained storedFromPebble(const std::string& name) {
    AlpnListener listener(responder_);
    Pebble pebble(listener.port());
    Client client(pebble.issuer(), *EcKey::generate());
    Obtained own = obtainCertificate(Context::background(), client, identifierFor(name), responder_).value();
    EXPECT_FALSE(CertificateStore(dir_.path()).save(identifierFor(name), own));
    return own;
  }
  size_t installedCount() {
    std::lock_guard lock(mu_);
    return installed_.size();
  }
  ChallengeResponder responder_;
  std::mutex mu_;
  std::vector<std::string> installed_;  // written by the manager's task, read by the test
  std::chrono::system_clock::duration skew_{};
  // The install after which the wall clock is today's again (0: never), so that a renewed
  // certificate is not due at once under the skew that made its predecessor due.
  size_t backToTodayAfter_ = 0;
};

TEST_F(ManagerTest, ObtainsStoresReusesAndRenewsForBothKinds) {
  AlpnListener listener(responder_);
  Pebble pebble(listener.port());
  ASSERT_TRUE(pebble.ready());
  for (const char* name : {"music.example.com", "127.0.0.1"}) {
    installed_.clear();
    skew_ = {};
    CertificateManager first(options(pebble.issuer(), name));
    ASSERT_FALSE(first.ensure(Context::background())) << name;
    ASSERT_EQ(installed_.size(), 1u);

    // A restart with the CA out of reach: the stored certificate serves without asking it.
    Issuer unreachable{"https://127.0.0.1:" + std::to_string(freePort()) + "/dir", std::nullopt};
    CertificateManager restarted(options(unreachable, name));
    ASSERT_FALSE(restarted.ensure(Context::background())) << name;
    ASSERT_EQ(installed_.size(), 2u);
    EXPECT_EQ(installed_[1], installed_[0]);

    // Near its end the stored certificate is replaced at start...
    const auto stored = CertificateStore(dir_.path()).load(identifierFor(name)).value().value();
    skew_ = renewalTime(stored.certificate) - std::chrono::system_clock::now() + std::chrono::hours(1);
    CertificateManager late(options(pebble.issuer(), name));
    Error lateErr = late.ensure(Context::background());
    ASSERT_FALSE(lateErr) << name << ": " << lateErr.message();
    ASSERT_EQ(installed_.size(), 3u);
    EXPECT_NE(installed_[2], installed_[0]);

    // ...and by the background task, which then waits for the next renewal until stopped.
    skew_ += std::chrono::hours(24 * 365 * 4);
    backToTodayAfter_ = 4;
    auto [context, cancel] = withCancel(Context::background());
    std::thread stopper([&, cancel = cancel] {
      while (installedCount() < 4) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    EXPECT_FALSE(late.maintain(context));
    stopper.join();
    EXPECT_EQ(installed_.size(), 4u);
    EXPECT_EQ(CertificateStore(dir_.path()).load(identifierFor(name)).value()->certificate.chainPem, installed_[3]);
  }
}

// A stand-in CA directory over plain HTTP: an account, renewal information, and rate limits.
class StandInCA {
 public:
  // `override` may answer a request in place of the stand-in's own answer.
  using Override = std::function<std::optional<net::HttpResponse>(const net::HttpRequest&, const std::string& base)>;
  explicit StandInCA(Json window, Override override = {})
      : window_(std::move(window)), override_(std::move(override)), server_({}, [this](const net::HttpRequest& r) { return answer(r); }) {
    auto fd = net::listenLoopback();
    base_ = "http://" + net::localAddress(fd->get());
    thread_ = std::thread([this, fd = fd->release()] { server_.serve(fd); });
  }
  ~StandInCA() {
    server_.close();
    thread_.join();
  }
  Issuer issuer() const { return {base_ + "/dir", std::nullopt}; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  size_t timesAsked(const std::string& request) {
    const auto all = asked();
    return static_cast<size_t>(std::count(all.begin(), all.end(), request));
  }
  // The renewal information from now on, with its Retry-After (none: no header).
  void suggest(Json window, std::optional<int> retryAfter) {
    std::lock_guard lock(mu_);
    window_ = std::move(window);
    retryAfter_ = retryAfter;
  }

 private:
  net::HttpResponse answer(const net::HttpRequest& r) {
    Json window;
    std::optional<int> retryAfter;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(r.method + " " + r.target);
      window = window_;
      retryAfter = retryAfter_;
    }
    if (override_) {
      if (auto replaced = override_(r, base_)) {
        replaced->headers.add("Replay-Nonce", "bm9uY2U");
        return *replaced;
      }
    }
    net::HttpResponse response;
    response.headers.add("Replay-Nonce", "bm9uY2U");
    response.headers.add("Content-Type", "application/json");
    if (r.target == "/dir") {
      response.body = Json({{"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/account"}, {"newOrder", base_ + "/order"},
                            {"renewalInfo", base_ + "/ari"}})
                          .dump();
    } else if (r.target == "/account") {
      response.status = 201;
      response.headers.add("Location", base_ + "/account/1");
      response.body = "{}";
    } else if (r.target.starts_with("/ari/")) {
      response.body = Json({{"suggestedWindow", window}}).dump();
      if (retryAfter) response.headers.add("Retry-After", std::to_string(*retryAfter));
    } else if (r.target == "/order") {
      response.status = 429;
      response.headers.set("Content-Type", "application/problem+json");
      response.headers.add("Retry-After", "7200");
      response.body = R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many certificates"})";
    }
    return response;
  }
  std::mutex mu_;
  std::vector<std::string> asked_;
  Json window_;
  std::optional<int> retryAfter_;
  std::string base_;
  Override override_;
  net::HttpServer server_;
  std::thread thread_;
};

// `t` as RFC 3339 text in the zone `offset` ahead of UTC, as a CA may write it.
std::string rfc3339(std::chrono::system_clock::time_point t, std::chrono::minutes offset) {
  const auto local = std::chrono::floor<std::chrono::seconds>(t + offset);
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(local - days);
  const auto zone = offset < 0min ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld%c%02ld:%02ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()), static_cast<long>(clock.seconds().count()), offset < 0min ? '-' : '+',
                static_cast<long>(zone.count() / 60), static_cast<long>(zone.count() % 60));
  return text;
}

Json windowOf(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
              std::chrono::minutes offset = 0min) {
  return Json({{"start", rfc3339(start, offset)}, {"end", rfc3339(end, offset)}});
}

TEST_F(ManagerTest, RenewalInformationPlansWithinTheSuggestedWindow) {
  const Obtained own = storedFromPebble("ari.example.com");
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::days(20);
  struct Case {
    const char* name;
    std::chrono::minutes offset;
    std::chrono::seconds span;
  };
  // One-second windows pin the plan to the second, so a misread offset cannot hide in the span.
  const Case cases[] = {{"utc_two_days", 0min, 48h}, {"utc", 0min, 1s}, {"tokyo", 9h, 1s}, {"newfoundland", -(3h + 30min), 1s}};
  for (const Case& c : cases) {
    StandInCA ca(windowOf(start, start + c.span, c.offset));
    CertificateManager manager(options(ca.issuer(), "ari.example.com"));
    ASSERT_FALSE(manager.ensure(Context::background()));
    auto [context, cancel] = withCancel(Context::background());
    // Stopped once the plan follows the window (none yet, or the lifetime rule's years away), or
    // after 10 s.
    std::thread stopper([&manager, start, cancel = cancel] {
      const auto planned = [&] { return manager.plannedRenewal(); };
      for (int i = 0; i < 1000 && (planned() == std::chrono::system_clock::time_point{} || planned() > start + std::chrono::days(365));
           ++i) {
        std::this_thread::sleep_for(10ms);
      }
      cancel();
    });
    EXPECT_FALSE(manager.maintain(context));
    stopper.join();
    EXPECT_GE(manager.plannedRenewal(), start) << c.name;
    EXPECT_LT(manager.plannedRenewal(), start + c.span) << c.name;
    const std::string id = renewalInfoID(own.certificate.chainPem).value();
    EXPECT_EQ(ca.timesAsked("GET /ari/" + id), 1u) << c.name;
  }
}

// A CA that must revoke early moves the window forward; a connection running for months must
// see that while it waits, as often as the CA asks and at least every six hours.
TEST_F(ManagerTest, RenewalInformationIsReadAgainWhileWaiting) {
  const Obtained own = storedFromPebble("moved.example.com");
  const std::string ari = "GET /ari/" + renewalInfoID(own.certificate.chainPem).value();
  ManualClock clock;
  const auto wallStart = std::chrono::system_clock::now();
  const auto clockStart = clock.now();
  const auto now = [&] { return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now() - clockStart); };
  const auto later = now() + std::chrono::days(30);
  StandInCA ca(windowOf(later, later + 24h, 9h));
  ca.suggest(windowOf(later, later + 24h, 9h), 3600);
  ManagerOptions o = options(ca.issuer(), "moved.example.com");
  o.clock = &clock;
  o.now = now;
  CertificateManager manager(std::move(o));
  ASSERT_FALSE(manager.ensure(Context::background()));
  auto [context, cancel] = withCancel(Context::background());
  std::thread task([&, context = context] { EXPECT_FALSE(manager.maintain(context)); });
  // The manager sleeps on the manual clock; move it only once the sleep is in place.
  const auto asleepAfter = [&](size_t reads) {
    for (int i = 0; i < 1000 && !(ca.timesAsked(ari) == reads && clock.scheduled() == 1); ++i) std::this_thread::sleep_for(10ms);
    return ca.timesAsked(ari) == reads && clock.scheduled() == 1;
  };
  ASSERT_TRUE(asleepAfter(1));
  EXPECT_GE(manager.plannedRenewal(), later);

  // Retry-After is honoured to the second, not earlier.
  clock.advance(3599s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ca.timesAsked(ari), 1u) << "asked before Retry-After";
  // Without Retry-After, and with one longer than six hours, the next read comes six hours on.
  ca.suggest(windowOf(later, later + 24h, 9h), std::nullopt);
  clock.advance(1s);
  ASSERT_TRUE(asleepAfter(2));
  ca.suggest(windowOf(later, later + 24h, 9h), 7 * 24 * 3600);
  clock.advance(6h);
  ASSERT_TRUE(asleepAfter(3));
  EXPECT_GE(manager.plannedRenewal(), later) << "an unchanged window keeps the plan";

  // The window moves to one that began an hour ago: the renewal starts at the next read.
  ca.suggest(windowOf(now() - 1h, now() + 24h, -5h), 60);
  EXPECT_EQ(ca.timesAsked("POST /order"), 0u);
  clock.advance(6h);
  for (int i = 0; i < 1000 && ca.timesAsked("POST /order") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ca.timesAsked("POST /order"), 1u) << "no renewal once the moved window had begun";
  EXPECT_LE(manager.plannedRenewal(), now());
  cancel();
  task.join();
}

TEST(RenewalInfoRecheck, RetryAfterWithinAMinuteAndSixHours) {
  EXPECT_EQ(renewalInfoRecheck(std::nullopt), 6h);
  EXPECT_EQ(renewalInfoRecheck(0), 60s);
  EXPECT_EQ(renewalInfoRecheck(59), 60s);
  EXPECT_EQ(renewalInfoRecheck(3600), 3600s);
  EXPECT_EQ(renewalInfoRecheck(6 * 3600), 6h);
  EXPECT_EQ(renewalInfoRecheck(999999), 6h);
}

TEST_F(ManagerTest, ARateLimitedCAIsNotAskedAgainBeforeItSays) {
  StandInCA ca(Json::object());
  CertificateManager manager(options(ca.issuer(), "limited.example.com"));
  Error err = manager.ensure(Context::background());
  const auto* problem = as<Problem>(err);
  ASSERT_NE(problem, nullptr) << err.message();
  EXPECT_TRUE(problem->is("rateLimited"));
  EXPECT_EQ(problem->retryAfterSeconds, 7200);
  EXPECT_EQ(retryDelay(std::chrono::seconds(60), err), std::chrono::seconds(7200));
  const auto asked = ca.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /order"), 1) << "a rate limit was retried at once";
}


net::HttpResponse json(const Json& body, int status = 200) {
  net::HttpResponse r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

// What a CA may answer wrongly, one case each, through the whole issuance.
TEST(StandIn, MalformedOrHostileAnswersAreRefused) {
  const std::string otherChain =
      testing::pemOf(challengeCertificate(identifierFor("someone-else.example.com"), "x").value().certificate.get());
  // A CA whose order is ready at once (the authorization already valid), so that the chain is reached.
  const auto readyOrder = [](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
    if (r.target == "/order") {
      auto response = json({{"status", "pending"}, {"authorizations", {base + "/authz/1"}}, {"finalize", base + "/finalize"}}, 201);
      response.headers.add("Location", base + "/order/1");
      return response;
    }
    if (r.target == "/authz/1") return json({{"status", "valid"}});
    if (r.target == "/finalize") return json({{"status", "valid"}, {"certificate", base + "/cert"}});
    return std::nullopt;
  };
  struct Case {
    const char* name;
    StandInCA::Override override;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"directory_without_new_order",
       [](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
         if (r.target != "/dir") return std::nullopt;
         return json({{"newNonce", base + "/nonce"}, {"newAccount", base + "/account"}});
       },
       "acme: the directory lacks a usable newOrder"},
      {"directory_pointing_elsewhere",
       [](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
         if (r.target != "/dir") return std::nullopt;
         return json({{"newNonce", base + "/nonce"}, {"newAccount", base + "/account"}, {"newOrder", "https://evil.example/order"}});
       },
       "acme: the directory lacks a usable newOrder"},
      {"directory_not_json",
       [](const net::HttpRequest& r, const std::string&) -> std::optional<net::HttpResponse> {
         if (r.target != "/dir") return std::nullopt;
         net::HttpResponse response;
         response.headers.add("Content-Type", "application/json");
         response.body = "{\"newNonce\":";
         return response;
       },
       "acme: the CA's answer is not valid JSON"},
      {"oversized_answer",
       [](const net::HttpRequest& r, const std::string&) -> std::optional<net::HttpResponse> {
         if (r.target != "/dir") return std::nullopt;
         net::HttpResponse response;
         response.body = std::string(kMaxAnswerBytes + 1, ' ');
         return response;
       },
       "acme: the CA's answer exceeds 1 MiB"},
      {"account_elsewhere",
       [](const net::HttpRequest& r, const std::string&) -> std::optional<net::HttpResponse> {
         if (r.target != "/account") return std::nullopt;
         auto response = json(Json::object(), 201);
         response.headers.add("Location", "https://evil.example/account/1");
         return response;
       },
       "acme: the CA gave no usable account URL"},
      {"order_without_finalize",
       [](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
         if (r.target != "/order") return std::nullopt;
         auto response = json({{"status", "pending"}, {"authorizations", Json::array()}}, 201);
         response.headers.add("Location", base + "/order/1");
         return response;
       },
       "acme: the CA's order is incomplete"},
      {"authorization_elsewhere",
       [](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
         if (r.target != "/order") return std::nullopt;
         auto response = json({{"status", "pending"}, {"authorizations", {"https://evil.example/authz"}}, {"finalize", base + "/f"}}, 201);
         response.headers.add("Location", base + "/order/1");
         return response;
       },
       "acme: the CA named a URL outside its own origin: https://evil.example/authz"},
      {"authorization_without_tls_alpn",
       [](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
         if (r.target == "/authz/1") {
           return json({{"status", "pending"}, {"challenges", {{{"type", "http-01"}, {"url", base + "/c"}, {"token", "abc"}}}}});
         }
         if (r.target != "/order") return std::nullopt;
         auto response = json({{"status", "pending"}, {"authorizations", {base + "/authz/1"}}, {"finalize", base + "/f"}}, 201);
         response.headers.add("Location", base + "/order/1");
         return response;
       },
       "acme: the CA offers no tls-alpn-01 challenge for standin.example.com"},
      {"chain_for_another_name",
       [&](const net::HttpRequest& r, const std::string& base) -> std::optional<net::HttpResponse> {
         if (r.target == "/cert") {
           net::HttpResponse response;
           response.headers.add("Content-Type", "application/pem-certificate-chain");
           response.body = otherChain;
           return response;
         }
         return readyOrder(r, base);
       },
       "acme: the certificate does not carry this certificate's key"},
      {"problem_document",
       [](const net::HttpRequest& r, const std::string&) -> std::optional<net::HttpResponse> {
         if (r.target != "/order") return std::nullopt;
         auto response = json({{"type", "urn:ietf:params:acme:error:rejectedIdentifier"}, {"detail", "no"}}, 400);
         return response;
       },
       "acme: rejectedIdentifier: no"},
  };
  for (const Case& c : cases) {
    StandInCA ca(Json::object(), c.override);
    Client client(ca.issuer(), *EcKey::generate());
    ChallengeResponder responder;
    auto obtained = obtainCertificate(Context::background(), client, identifierFor("standin.example.com"), responder,
                                      {.pollLimit = std::chrono::seconds(5)});
    ASSERT_FALSE(obtained) << c.name;
    EXPECT_EQ(obtained.error().message(), c.message) << c.name;
  }
}

TEST_F(ManagerTest, AFailedRenewalKeepsTheStoredCertificate) {
  const Obtained own = storedFromPebble("kept.example.com");
  StandInCA ca(Json::object());  // rate-limits every order
  skew_ = renewalTime(own.certificate) - std::chrono::system_clock::now() + std::chrono::hours(1);
  CertificateManager manager(options(ca.issuer(), "kept.example.com"));
  EXPECT_TRUE(manager.ensure(Context::background()));
  EXPECT_EQ(CertificateStore(dir_.path()).load(identifierFor("kept.example.com")).value()->certificate.chainPem,
            own.certificate.chainPem);
}

// A writer killed at any moment leaves the old pair or the new one, never a mix.
TEST(StoreCrash, AKilledWriterLeavesAnAgreeingPair) {
  testing::TempDir dir;
  const Identifier id = identifierFor("crash.example.com");
  ChallengeResponder responder;
  AlpnListener listener(responder);
  Pebble pebble(listener.port());
  ASSERT_TRUE(pebble.ready());
  Client client(pebble.issuer(), *EcKey::generate());
  const Obtained a = obtainCertificate(Context::background(), client, id, responder).value();
  const Obtained b = obtainCertificate(Context::background(), client, id, responder).value();
  for (int round = 0; round < 40; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      CertificateStore store(dir.path());
      for (int i = 0;; ++i) store.save(id, i % 2 == 0 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    auto loaded = CertificateStore(dir.path()).load(id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    if (!*loaded) continue;  // killed before the first rename
    const std::string chain = (*loaded)->certificate.chainPem;
    EXPECT_TRUE(chain == a.certificate.chainPem || chain == b.certificate.chainPem);
    EXPECT_EQ((*loaded)->key.privatePem(), chain == a.certificate.chainPem ? a.keyPem : b.keyPem);
  }
}

}  // namespace
}  // namespace tavlin::acme
