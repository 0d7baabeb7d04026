/*
 * Drives one ACME order from account registration to a checked certificate, each step blocking the
 * caller until it is done. obtainCertificate posts the order and hands each authorization URL to
 * authorize, which installs the challenge answer, tells the CA to look and polls for the verdict.
 * Only after that is the certificate key generated and the order finalized and polled in the same
 * manner. Both polling loops take their waits from pause, and each run of a loop has its own
 * deadline of pollLimit. A failing step ends the whole attempt.
 */
#include "acme/order.h"

#include "acme/problem.h"
#include "base/random.h"

namespace tavlin::acme {
namespace {

// Without a Retry-After the first poll comes soon (a CA usually validates in well under a
// second) and later ones back off.
constexpr std::chrono::milliseconds kFirstPoll{200};
constexpr std::chrono::milliseconds kLongestPoll{10000};

// Waits as the CA asked (Retry-After, within reason), else by the backoff, before polling
// again; `polls` counts the polls so far.
bool pause(const Context& context, const Response& answer, Clock& clock, int polls) {
  const auto asked = answer.retryAfter();
  // The wait doubles from 200 ms: 400 ms at polls 1, 6400 ms at 5, and at 6 the 12800 ms is cut to
  // 10 s. Capping the exponent keeps the shift from overflowing however long the polling lasts.
  const auto backoff = std::min(kLongestPoll, kFirstPoll * (1 << std::min(polls, 6)));
  // A Retry-After of 0 still waits 200 ms and one of 60 waits 10 s, so the CA's answer causes
  // neither a busy loop nor a long stall.
  const auto wait = asked ? std::clamp<std::chrono::milliseconds>(std::chrono::seconds(*asked), kFirstPoll, kLongestPoll)
                          : backoff;
  // False means that the context ended the sleep; the callers then return context.err().
  return !context.sleepFor(wait, clock);
}

// The authorization's failure as a Problem that remembers the authorization.
Error authorizationFailed(const std::string& url, const Json& authorization) {
  Problem problem;
  // The first challenge with a readable error supplies the problem; later ones are not looked at.
  for (const Json& challenge : authorization.value("challenges", Json::array())) {
    if (auto found = problemFromJson(challenge.value("error", Json()))) {
      problem = std::move(*found);
      break;
    }
  }
  if (problem.type.empty()) problem.type = std::string(kErrorPrefix) + "unauthorized";
  if (problem.detail.empty()) problem.detail = "authorization " + memberString(authorization, "status").value_or("");
  problem.url = url;
  // The whole authorization goes along because InboundValidationFailed also judges by the state of
  // its tls-alpn-01 challenge.
  problem.resource = authorization;
  return makeError<Problem>(std::move(problem));
}

Error authorize(const Context& context, Client& client, const std::string& url, const Identifier& id,
                ChallengeResponder& responder, const ObtainOptions& options) {
  auto authorization = client.post(context, url, std::nullopt);
  if (!authorization) return authorization.error();
  // An authorization can be valid from an earlier order; then there is nothing to answer.
  if (memberString(authorization->json, "status").value_or("") == "valid") return {};
  std::string challengeURL, token;
  for (const Json& challenge : authorization->json.value("challenges", Json::array())) {
    if (memberString(challenge, "type").value_or("") == "tls-alpn-01") {
      challengeURL = memberString(challenge, "url").value_or("");
      token = memberString(challenge, "token").value_or("");
    }
  }
  if (challengeURL.empty() || token.empty() || !base64UrlDecode(token)) {
    return newError("acme: the CA offers no tls-alpn-01 challenge for " + id.value);
  }
  // The answer must be in place before the post to challengeURL, since the CA may connect as soon
  // as it has that request.
  if (Error err = responder.set(id, token + "." + client.accountKey().thumbprint())) return err;
  // Declared once set has succeeded, so every later return, errors and timeouts included,
  // withdraws the answer.
  struct Clear {
    ChallengeResponder& responder;
    const Identifier& id;
    ~Clear() { responder.clear(id); }
  } clear{responder, id};
  auto accepted = client.post(context, challengeURL, Json::object());
  if (!accepted) return accepted.error();
  const auto limit = options.clock->now() + options.pollLimit;
  for (int polls = 0;; ++polls) {
    auto state = client.post(context, url, std::nullopt);
    if (!state) return state.error();
    const std::string status = memberString(state->json, "status").value_or("");
    if (status == "valid") return {};
    if (status != "pending" && status != "processing") return authorizationFailed(url, state->json);
    // Tested after the status, so a late verdict still counts and at least one poll is made even
    // when pollLimit is zero.
    if (options.clock->now() >= limit) return newError("acme: the CA did not validate " + id.value + " in time");
    if (!pause(context, *state, *options.clock, polls)) return context.err();
  }
}

}  // namespace

Result<Obtained> obtainCertificate(const Context& context, Client& client, const Identifier& id,
                                   ChallengeResponder& responder, const ObtainOptions& options) {
  if (Error err = client.registerAccount(context)) return fail(err);
  Json request = Json::object();
  request["identifiers"] = Json::array({toJson(id)});
  if (id.type == "ip" && options.shortlivedForAddresses) request["profile"] = "shortlived";
  auto order = client.post(context, client.endpoint("newOrder"), request);
  if (!order) return fail(order.error());
  // Kept from this first answer because the polls after finalization go to the order's own URL.
  const std::string orderURL = order->location();
  const std::string finalize = memberString(order->json, "finalize").value_or("");
  if (orderURL.empty() || finalize.empty()) return fail(newError("acme: the CA's order is incomplete"));
  // Authorizations are settled one after another, each with a fresh pollLimit, so the total wait
  // can exceed it. An empty list goes straight to finalization.
  for (const Json& url : order->json.value("authorizations", Json::array())) {
    if (!url.is_string()) return fail(newError("acme: the CA's order is incomplete"));
    if (Error err = authorize(context, client, url.get<std::string>(), id, responder, options)) return fail(err);
  }

  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  auto csr = certificateRequest(id, *key);
  if (!csr) return fail(csr.error());
  Json finalization = Json::object();
  finalization["csr"] = base64UrlEncode(*csr);
  // The answer to the finalization is itself read as the order's state: if it is already "valid",
  // the loop below makes no poll.
  auto state = client.post(context, finalize, finalization);
  if (!state) return fail(state.error());
  const auto limit = options.clock->now() + options.pollLimit;
  for (int polls = 0; memberString(state->json, "status").value_or("") != "valid"; ++polls) {
    const std::string status = memberString(state->json, "status").value_or("");
    // Any other status, a missing one included, is final, and the order's own error is preferred
    // over the bare status text.
    if (status != "processing" && status != "pending" && status != "ready") {
      auto problem = problemFromJson(state->json.value("error", Json()));
      if (problem) return fail(makeError<Problem>(std::move(*problem)));
      return fail(newError("acme: the order ended " + status));
    }
    if (options.clock->now() >= limit) return fail(newError("acme: the CA did not issue in time"));
    if (!pause(context, *state, *options.clock, polls)) return fail(context.err());
    state = client.post(context, orderURL, std::nullopt);
    if (!state) return fail(state.error());
  }
  const std::string certificateURL = memberString(state->json, "certificate").value_or("");
  if (certificateURL.empty()) return fail(newError("acme: the CA's order names no certificate"));
  auto chain = client.post(context, certificateURL, std::nullopt, "application/pem-certificate-chain");
  if (!chain) return fail(chain.error());
  // The chain is checked against the key generated above, so a refused chain returns neither of
  // them.
  auto issued = checkChain(chain->body, id, *key);
  if (!issued) return fail(issued.error());
  return Obtained{std::move(*issued), key->privatePem()};
}

}  // namespace tavlin::acme
