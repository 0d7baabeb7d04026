#include "acme/manager.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "acme/problem.h"
#include "base/random.h"

#include <cstring>

namespace tavlin::acme {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// A whole number in [0, n) from the secure source (jitter needs no more than that).
uint64_t randomBelow(uint64_t n) {
  auto bytes = randomBytes(8);
  uint64_t value = 0;
  if (bytes) std::memcpy(&value, bytes->data(), 8);
  return n == 0 ? 0 : value % n;
}

std::optional<SystemTime> parseTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

SystemTime renewalTime(const IssuedCertificate& certificate) {
  const auto lifetime = certificate.notAfter - certificate.notBefore;
  const auto left = lifetime < std::chrono::hours(24 * 10) ? lifetime / 2 : lifetime / 3;
  return certificate.notAfter - left;
}

std::optional<std::string> renewalInfoID(const std::string& chainPem) {
  BIO* bio = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
  X509* leaf = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (leaf == nullptr) return std::nullopt;
  std::optional<std::string> id;
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  if (aki != nullptr && serial != nullptr) {
    // The serial's DER content octets, as ARI names them.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(serial, &der);
    if (length > 2) {
      const std::string content(reinterpret_cast<char*>(der) + 2, static_cast<size_t>(length - 2));
      id = base64UrlEncode(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)), ASN1_STRING_length(aki))) +
           "." + base64UrlEncode(content);
    }
    OPENSSL_free(der);
  }
  X509_free(leaf);
  return id;
}

std::chrono::seconds retryDelay(std::chrono::seconds retry, const Error& failure) {
  auto delay = retry + std::chrono::seconds(randomBelow(static_cast<uint64_t>(retry.count() / 2 + 1)));
  if (const auto* problem = as<Problem>(failure); problem != nullptr && problem->retryAfterSeconds) {
    delay = std::max<std::chrono::seconds>(delay, std::chrono::seconds(*problem->retryAfterSeconds));
  }
  return delay;
}

CertificateManager::CertificateManager(ManagerOptions options)
    : options_(std::move(options)), store_(options_.storageDir), id_(identifierFor(options_.name)) {}

Result<Client*> CertificateManager::client(const Context& context) {
  if (client_) return client_.get();
  auto account = store_.account(options_.issuer.directoryURL);
  if (!account) return fail(account.error());
  auto made = std::make_unique<Client>(options_.issuer, account->key);
  if (!account->url.empty()) made->setAccountURL(account->url);
  if (Error err = made->registerAccount(context)) return fail(err);
  if (account->url != made->accountURL()) {
    account->url = made->accountURL();
    if (Error err = store_.saveAccountURL(options_.issuer.directoryURL, *account)) return fail(err);
  }
  client_ = std::move(made);
  return client_.get();
}

Error CertificateManager::obtainAndInstall(const Context& context) {
  auto c = client(context);
  if (!c) return c.error();
  auto obtained = obtainCertificate(context, **c, id_, *options_.responder, {.clock = options_.clock});
  if (!obtained) return obtained.error();
  if (Error err = store_.save(id_, *obtained)) return err;
  auto key = EcKey::fromPem(obtained->keyPem);
  if (!key) return key.error();
  current_ = StoredCertificate{obtained->certificate, std::move(*key)};
  if (options_.install) options_.install(*current_);
  return {};
}

Error CertificateManager::ensure(const Context& context) {
  auto stored = store_.load(id_);
  if (!stored) return stored.error();
  const SystemTime now = options_.now();
  if (*stored && (*stored)->certificate.notBefore <= now && now < renewalTime((*stored)->certificate)) {
    current_ = std::move(**stored);
    if (options_.install) options_.install(*current_);
    return {};
  }
  return obtainAndInstall(context);
}

SystemTime CertificateManager::plan(const Context& context) {
  SystemTime due = renewalTime(current_->certificate);
  // The CA's own suggestion, when it offers renewal information.
  const auto id = renewalInfoID(current_->certificate.chainPem);
  auto c = client(context);
  if (id && c && !(*c)->endpoint("renewalInfo").empty()) {
    std::string base = (*c)->endpoint("renewalInfo");
    if (!base.ends_with('/')) base += '/';
    if (auto info = (*c)->get(context, base + *id); info && info->json.is_object()) {
      const Json window = info->json.value("suggestedWindow", Json());
      const auto start = window.is_object() ? parseTime(window.value("start", "")) : std::nullopt;
      const auto end = window.is_object() ? parseTime(window.value("end", "")) : std::nullopt;
      if (start && end && *start < *end) {
        const auto span = std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
        due = *start + std::chrono::seconds(randomBelow(static_cast<uint64_t>(span)));
      }
    }
  }
  return due;
}

Error CertificateManager::maintain(const Context& context) {
  if (!current_) return newError("acme: no certificate to renew");
  auto retry = options_.firstRetry;
  for (;;) {
    planned_ = plan(context);
    const auto wait = planned_ - options_.now();
    if (wait > std::chrono::seconds(0) && context.sleepFor(std::chrono::duration_cast<Clock::duration>(wait), *options_.clock)) {
      return {};
    }
    if (context.done()) return {};
    Error err = obtainAndInstall(context);
    if (!err) {
      retry = options_.firstRetry;
      continue;
    }
    if (context.done()) return {};
    if (options_.now() >= current_->certificate.notAfter) return err;  // nothing valid is left to serve
    const auto delay = retryDelay(retry, err);
    retry = std::min(retry * 2, options_.longestRetry);
    if (context.sleepFor(std::chrono::duration_cast<Clock::duration>(delay), *options_.clock)) return {};
  }
}

}  // namespace tavlin::acme
