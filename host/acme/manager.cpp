/*
 * Keeps one certificate in place: loads or obtains it, hands it to the install callback, then
 * renews it until the context ends. ensure has to succeed before maintain, since the renewal path
 * reads current_. Each round of maintain waits for the planned time, and obtainAndInstall then
 * orders, stores and installs the replacement, whose lifetime drives the next round. Orders and
 * renewal information reads share one lazily registered Client. planned_ is atomic because it may
 * be read while maintain runs.
 */
#include "acme/manager.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "acme/problem.h"
#include "base/random.h"
#include "base/time_text.h"

#include <algorithm>
#include <cstring>

namespace tavlin::acme {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// A whole number in [0, n) from the secure source (jitter needs no more than that).
uint64_t randomBelow(uint64_t n) {
  auto bytes = randomBytes(8);
  uint64_t value = 0;
  if (bytes) std::memcpy(&value, bytes->data(), 8);
  // n is 0 when a window starts and ends within the same second; the answer 0 then means the start
  // itself.
  return n == 0 ? 0 : value % n;
}

// A random moment in [start, end).
SystemTime within(const RenewalWindow& window) {
  // In seconds before subtracting: a window of centuries would overflow the clock's nanoseconds.
  const auto span = (std::chrono::floor<std::chrono::seconds>(window.end) - std::chrono::floor<std::chrono::seconds>(window.start)).count();
  // Relies on start < end, which readRenewalInfo checks; a negative span would wrap to a huge
  // unsigned number.
  return window.start + std::chrono::seconds(randomBelow(static_cast<uint64_t>(span)));
}

}  // namespace

SystemTime renewalTime(const IssuedCertificate& certificate) {
  const auto lifetime = certificate.notAfter - certificate.notBefore;
  // A 90-day certificate is due 30 days before its end, a 6-day one 3 days before. A lifetime of
  // exactly ten days already takes the third.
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
      // Skips the DER tag and the single length byte, which is enough for contents under 128
      // bytes. A serial of 0x87 encodes as 02 02 00 87, and the leading 00 stays part of the
      // content.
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
  // A backoff of 60 s draws 0 to 30 s on top, so the delay is 60 to 90 s; the + 1 makes the full
  // half reachable.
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
  // Kept only once registration and saving have succeeded, so after a failure the next call starts
  // over. client_ keeps ownership; callers get a plain pointer.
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
  // An error before this point leaves current_ and the installed certificate as they were, so
  // maintain can go on retrying while the old one is served.
  current_ = StoredCertificate{obtained->certificate, std::move(*key)};
  if (options_.install) options_.install(*current_);
  return {};
}

Error CertificateManager::ensure(const Context& context) {
  auto stored = store_.load(id_);
  if (!stored) return stored.error();
  const SystemTime now = options_.now();
  // A stored certificate that is due but not yet expired is not installed here; it goes to the CA
  // like a missing one.
  if (*stored && (*stored)->certificate.notBefore <= now && now < renewalTime((*stored)->certificate)) {
    current_ = std::move(**stored);
    if (options_.install) options_.install(*current_);
    return {};
  }
  return obtainAndInstall(context);
}

std::chrono::seconds renewalInfoRecheck(std::optional<int> retryAfter) {
  if (!retryAfter) return kLongestRenewalInfoRecheck;
  // A Retry-After of 5 becomes 60 s, and one of 86400 becomes 21600 s.
  return std::clamp(std::chrono::seconds(*retryAfter), kShortestRenewalInfoRecheck, kLongestRenewalInfoRecheck);
}

CertificateManager::RenewalInfo CertificateManager::readRenewalInfo(const Context& context) {
  RenewalInfo info;
  const auto id = renewalInfoID(current_->certificate.chainPem);
  auto c = client(context);
  if (!id || !c || (*c)->endpoint("renewalInfo").empty()) return info;
  // Set before the request, so that after a failed read the wait is still cut at info.recheck, six
  // hours by default, and the question is asked again.
  info.offered = true;
  std::string base = (*c)->endpoint("renewalInfo");
  if (!base.ends_with('/')) base += '/';
  auto answer = (*c)->get(context, base + *id);
  if (!answer) return info;
  info.recheck = renewalInfoRecheck(answer->retryAfter());
  if (!answer->json.is_object()) return info;
  const Json window = answer->json.value("suggestedWindow", Json());
  if (!window.is_object() || !window["start"].is_string() || !window["end"].is_string()) return info;
  const auto start = parseRfc3339(window["start"].get<std::string>());
  const auto end = parseRfc3339(window["end"].get<std::string>());
  if (start && end && *start < *end) info.window = RenewalWindow{*start, *end};
  return info;
}

bool CertificateManager::waitForRenewal(const Context& context) {
  planned_ = renewalTime(current_->certificate);
  std::optional<RenewalWindow> window;
  for (;;) {
    const RenewalInfo info = readRenewalInfo(context);
    // Only a changed window draws a new moment. Drawing again at each recheck would keep moving
    // the plan, and an answer without a window leaves the plan alone.
    if (info.window && info.window != window) {
      // A new window replaces the plan, earlier or later; one that has begun means now.
      window = info.window;
      const SystemTime now = options_.now();
      planned_ = window->start <= now ? now : within(*window);
    }
    const auto wait = planned_.load() - options_.now();
    if (wait <= Clock::duration::zero()) return context.done();
    // With the plan 20 hours away and a recheck of 6 hours, this sleeps 6 hours and then reads the
    // renewal information again.
    const auto sleep = info.offered ? std::min<Clock::duration>(wait, info.recheck) : wait;
    if (context.sleepFor(std::chrono::duration_cast<Clock::duration>(sleep), *options_.clock)) return true;
    // Looked at before the next round, so a renewal that has come due is not put off by another
    // read that could move the plan.
    if (options_.now() >= planned_.load()) return context.done();
  }
}

Error CertificateManager::maintain(const Context& context) {
  if (!current_) return newError("acme: no certificate to renew");
  auto retry = options_.firstRetry;
  for (;;) {
    if (waitForRenewal(context)) return {};
    Error err = obtainAndInstall(context);
    if (!err) {
      retry = options_.firstRetry;
      continue;
    }
    if (context.done()) return {};
    if (options_.now() >= current_->certificate.notAfter) return err;  // nothing valid is left to serve
    const auto delay = retryDelay(retry, err);
    // Doubles after this round's delay is drawn: by default 60, 120, 240 s and so on up to six
    // hours. A success sets it back to firstRetry.
    retry = std::min(retry * 2, options_.longestRetry);
    if (context.sleepFor(std::chrono::duration_cast<Clock::duration>(delay), *options_.clock)) return {};
  }
}

}  // namespace tavlin::acme
