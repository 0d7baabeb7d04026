// ACME problem documents (RFC 8555 §6.7, RFC 7807): kept in the error chain as typed values so
// that callers decide on the type, never on the text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavlin::acme {

inline constexpr const char* kErrorPrefix = "urn:ietf:params:acme:error:";

class Problem final : public ErrorValue {
 public:
  struct Sub {
    std::string type;
    std::string detail;
  };
  std::string type;       // e.g. "urn:ietf:params:acme:error:badNonce"
  std::string detail;
  int status = 0;         // the HTTP status of the answer that carried it
  std::vector<Sub> subproblems;
  std::string url;        // the resource the failure belongs to (an authorization, an order)
  Json resource;          // that resource's JSON, when it was read (an authorization with its challenges)
  std::optional<int> retryAfterSeconds;

  std::string message() const override;
  // The type without the ACME prefix ("badNonce"), or the whole type when it has another prefix.
  std::string shortType() const;
  bool is(std::string_view acmeType) const { return shortType() == acmeType; }
};

// The problem in an answer's body, or none when it is not a problem document.
std::optional<Problem> parseProblem(int status, std::string_view body);
// A problem read from a resource's "error" member.
std::optional<Problem> problemFromJson(const Json& error);

// True when the chain holds a problem showing that the CA could not reach this computer from
// outside: a TLS or connection failure, a wrong answer to the challenge, or an unauthorized
// verdict on an authorization whose tls-alpn-01 challenge is invalid.
bool InboundValidationFailed(const Error& err);

}  // namespace tavlin::acme
