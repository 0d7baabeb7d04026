// One name's certificate over the life of the origin: a stored certificate that is valid and not
// due is used without asking the CA; otherwise one is obtained. Afterwards it is renewed in the
// background when a third of its lifetime is left (half for lifetimes under ten days), or in the
// window the CA suggests through ACME Renewal Information when it offers that. The suggestion is
// read again while waiting, as often as the CA's Retry-After asks (within a minute and six
// hours), so that a window the CA moves earlier (as when it must revoke) is seen in time. Failed renewals
// are retried with exponential backoff and jitter, and are never fatal while the current
// certificate is still valid.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acme/client.h"
#include "acme/store.h"

namespace tavlin::acme {

struct ManagerOptions {
  Issuer issuer;
  std::string storageDir;  // the private "certificates" directory
  std::string name;        // the validated identity
  ChallengeResponder* responder = nullptr;
  // Hands a certificate to the live listener (at start and after each renewal).
  std::function<void(const StoredCertificate&)> install;
  Clock* clock = &Clock::steady();
  // The wall clock certificates are judged by; tests move it.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::seconds firstRetry{60};
  std::chrono::seconds longestRetry{6 * 3600};
};

inline constexpr std::chrono::seconds kShortestRenewalInfoRecheck{60};
inline constexpr std::chrono::seconds kLongestRenewalInfoRecheck{6 * 3600};

// The CA's suggested renewal window.
struct RenewalWindow {
  std::chrono::system_clock::time_point start, end;
  bool operator==(const RenewalWindow&) const = default;
};

// When to ask for renewal information again after an answer with `retryAfter` seconds.
std::chrono::seconds renewalInfoRecheck(std::optional<int> retryAfter);

// When a certificate is due by the lifetime rule.
std::chrono::system_clock::time_point renewalTime(const IssuedCertificate& certificate);

// The ARI identifier of a certificate (base64url of its authority key identifier, ".",
// base64url of its serial number), or none when it has no authority key identifier.
std::optional<std::string> renewalInfoID(const std::string& chainPem);

// How long to wait before retrying after `failure`, the backoff being `retry`: the backoff plus
// up to half of it again at random, or longer when a rate limit asks for longer.
std::chrono::seconds retryDelay(std::chrono::seconds retry, const Error& failure);

class CertificateManager {
 public:
  explicit CertificateManager(ManagerOptions options);

  // A certificate in place: from storage when still good, else from the CA.
  Error ensure(const Context& context);
  // Renews until the context ends (success) or the certificate expired without a renewal.
  Error maintain(const Context& context);

  // When the next renewal is planned (for tests and diagnostics; read while maintain runs).
  std::chrono::system_clock::time_point plannedRenewal() const { return planned_.load(); }

 private:
  struct RenewalInfo {
    bool offered = false;  // the CA has a renewal information resource
    std::optional<RenewalWindow> window;
    std::chrono::seconds recheck = kLongestRenewalInfoRecheck;
  };
  Error obtainAndInstall(const Context& context);
  RenewalInfo readRenewalInfo(const Context& context);
  // Waits until the planned renewal; true when the context ended first.
  bool waitForRenewal(const Context& context);
  Result<Client*> client(const Context& context);

  ManagerOptions options_;
  CertificateStore store_;
  Identifier id_;
  std::unique_ptr<Client> client_;
  std::optional<StoredCertificate> current_;
  std::atomic<std::chrono::system_clock::time_point> planned_{};
};

}  // namespace tavlin::acme
