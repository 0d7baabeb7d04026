// The conversation with an ACME CA (RFC 8555): its directory, replay nonces, and requests signed
// by the account key (JWS with "jwk" until the account exists, then "kid"). Every URL it uses
// must lie on the directory's own origin; answers are capped in size.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/key.h"
#include "base/context.h"
#include "base/json.h"
#include "net/http.h"

namespace tavlin::acme {

// Where certificates come from. Production: Let's Encrypt's directory with the system's roots.
struct Issuer {
  std::string directoryURL;
  std::optional<std::string> rootsPem;  // trusted instead of the system's roots (test CAs)
};

Issuer productionIssuer();
// The issuer this program uses: productionIssuer() in the program users run, a test CA in the
// test build (chosen at link time).
Issuer configuredIssuer();
// The roots the certificates this program obtains lead to, when they are not the system's: none
// in the program users run, a test CA's issuing root in the test build (chosen at link time).
std::optional<std::string> configuredIssuedRoots();

inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Response {
  int status = 0;
  net::Headers headers;
  std::string body;
  Json json;  // the body when it is JSON
  std::string location() const { return headers.get("Location").value_or(""); }
  // Retry-After in whole seconds, when given as a number.
  std::optional<int> retryAfter() const;
};

// Whether `url` has the scheme, host and port of `base`.
bool sameOrigin(std::string_view url, std::string_view base);

class Client {
 public:
  Client(Issuer issuer, EcKey accountKey);

  const EcKey& accountKey() const { return key_; }
  // The account URL once known (registered or loaded).
  void setAccountURL(std::string url);
  std::string accountURL() const;

  // Reads the directory once; later calls reuse it.
  Error loadDirectory(const Context& context);
  // A directory entry ("newAccount", "newOrder", "renewalInfo"...), empty when absent.
  std::string endpoint(const std::string& name) const;

  // Registers (or finds) the account: terms agreed, no contact, no external binding.
  Error registerAccount(const Context& context);

  // A signed POST of `payload` (none: POST-as-GET). A problem answer comes back as a Problem
  // error; a badNonce problem is retried with a fresh nonce.
  Result<Response> post(const Context& context, const std::string& url, const std::optional<Json>& payload,
                        const std::string& accept = "");

  // A plain GET (the renewal information resource is not signed).
  Result<Response> get(const Context& context, const std::string& url);

 private:
  Result<std::string> nonce(const Context& context);
  void keepNonce(const net::Headers& headers);
  Result<Response> send(const Context& context, const std::string& method, const std::string& url, std::string body,
                        const std::string& accept);
  Result<Response> postOnce(const Context& context, const std::string& url, const std::optional<Json>& payload,
                            const std::string& accept);

  const Issuer issuer_;
  const EcKey key_;
  mutable std::mutex mu_;
  Json directory_;
  std::vector<std::string> nonces_;
  std::string accountURL_;
};

}  // namespace tavlin::acme
