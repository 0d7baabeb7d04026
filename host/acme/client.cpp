/*
 * Carries signed requests to an ACME CA and turns its answers into responses or errors. A post
 * loads the directory if needed, takes a replay nonce, signs the payload and sends it, repeating
 * when the nonce is refused. All traffic passes through one send routine, which enforces the
 * origin rule and saves the nonce of each complete answer for later posts. The directory, nonce
 * pool and account URL are shared under one mutex, which is never held during a network call.
 */
#include "acme/client.h"

#include <boost/url/parse.hpp>

#include "acme/problem.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url_parse.h"
#include "net/http_client.h"

namespace tavlin::acme {
namespace {

// A CA may refuse a good nonce now and then (RFC 8555 §6.5); each refusal brings a fresh one.
constexpr int kNonceRetries = 8;

}  // namespace

Issuer productionIssuer() { return {"https://acme-v02.api.letsencrypt.org/directory", std::nullopt}; }

// At most six digits are accepted, so stoi cannot overflow: "120" gives 120, while "1234567", a
// negative number or an HTTP date gives nothing.
std::optional<int> Response::retryAfter() const {
  const auto value = headers.get("Retry-After");
  if (!value || value->empty() || value->size() > 6 || value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(*value);
}

// False when either URL fails to parse. A port must be written in both or in neither, as no scheme
// default is filled in here. User information in url is refused too.
bool sameOrigin(std::string_view url, std::string_view base) {
  const auto a = parseAbsoluteURL(url);
  const auto b = parseAbsoluteURL(base);
  return a && b && a->scheme() == b->scheme() && a->encoded_host() == b->encoded_host() &&
         a->port_number() == b->port_number() && a->has_port() == b->has_port() && !a->has_userinfo();
}

Client::Client(Issuer issuer, EcKey accountKey) : issuer_(std::move(issuer)), key_(std::move(accountKey)) {}

void Client::setAccountURL(std::string url) {
  std::lock_guard lock(mu_);
  accountURL_ = std::move(url);
}

std::string Client::accountURL() const {
  std::lock_guard lock(mu_);
  return accountURL_;
}

// Entries that are not strings, such as a "meta" object, read as absent.
std::string Client::endpoint(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = directory_.find(name);
  return it != directory_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Response> Client::send(const Context& context, const std::string& method, const std::string& url, std::string body,
                              const std::string& accept) {
  if (!sameOrigin(url, issuer_.directoryURL)) return fail(newError("acme: the CA named a URL outside its own origin: " + url));
  net::ClientRequest request{.method = method, .url = url, .body = std::move(body)};
  if (method == "POST") request.headers.add("Content-Type", "application/jose+json");
  if (!accept.empty()) request.headers.add("Accept", accept);
  request.headers.add("User-Agent", "tavlin-direct-host");
  net::ClientOptions options{.timeout = std::chrono::seconds(30), .connectTimeout = std::chrono::seconds(10),
                             .maxHeaderBytes = 65536, .pinnedRootPem = issuer_.rootsPem};
  options.reader.maxBodyBytes = kMaxAnswerBytes;
  auto answer = net::fetch(context, request, options);
  if (!answer) return fail(wrapf("acme: " + method + " " + url + ": %w", answer.error()));
  if (answer->bodyTruncated) return fail(newError("acme: the CA's answer exceeds 1 MiB"));
  // Must run before the headers are moved out below and before the status check, since error
  // answers carry nonces too, and a badNonce retry relies on that.
  keepNonce(answer->headers);
  Response response{answer->status, std::move(answer->headers), std::move(answer->body), Json()};
  // Matching the prefix allows parameters such as "; charset=utf-8". For other types json stays
  // null.
  const std::string type = asciiLower(response.headers.get("Content-Type").value_or(""));
  if (type.starts_with("application/json") || type.starts_with("application/problem+json")) {
    auto parsed = parseJson(response.body);
    if (!parsed) return fail(newError("acme: the CA's answer is not valid JSON"));
    response.json = std::move(*parsed);
  }
  // An error without a readable problem document, such as an HTML page, becomes a plain HTTP
  // error, which post does not retry.
  if (response.status >= 400) {
    auto problem = problemFromJson(response.json);
    if (!problem) return fail(newError("acme: " + url + " answered HTTP " + std::to_string(response.status)));
    problem->status = response.status;
    problem->url = url;
    problem->retryAfterSeconds = response.retryAfter();
    return fail(makeError<Problem>(std::move(*problem)));
  }
  return response;
}

// The lock is dropped for the fetch because send locks the same non-recursive mutex to keep the
// nonce. Two threads may therefore both fetch, and the later result stays. Nothing is stored until
// the checks pass, so a failed load is tried again on the next call.
Error Client::loadDirectory(const Context& context) {
  {
    std::lock_guard lock(mu_);
    if (!directory_.is_null()) return {};
  }
  auto answer = send(context, "GET", issuer_.directoryURL, "", "");
  if (!answer) return answer.error();
  if (answer->status != 200 || !answer->json.is_object()) return newError("acme: unreadable directory");
  for (const char* required : {"newNonce", "newAccount", "newOrder"}) {
    const auto it = answer->json.find(required);
    if (it == answer->json.end() || !it->is_string() || !sameOrigin(it->get<std::string>(), issuer_.directoryURL)) {
      return newError(std::string("acme: the directory lacks a usable ") + required);
    }
  }
  std::lock_guard lock(mu_);
  directory_ = std::move(answer->json);
  return {};
}

void Client::keepNonce(const net::Headers& headers) {
  const auto nonce = headers.get("Replay-Nonce");
  // base64url, as RFC 8555 §6.5.1 requires; anything else is not used.
  if (!nonce || nonce->empty() || nonce->size() > 256 || !base64UrlDecode(*nonce)) return;
  std::lock_guard lock(mu_);
  // Nonces beyond sixteen are dropped, which bounds the pool.
  if (nonces_.size() < 16) nonces_.push_back(*nonce);
}

// Each nonce is removed as it is handed out, so it is used once. With an empty pool, the HEAD
// request refills it through keepNonce inside send. The directory must already be loaded, which
// post ensures.
Result<std::string> Client::nonce(const Context& context) {
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto answer = send(context, "HEAD", endpoint("newNonce"), "", "");
  if (!answer) return fail(answer.error());
  std::lock_guard lock(mu_);
  if (nonces_.empty()) return fail(newError("acme: the CA gave no replay nonce"));
  std::string n = std::move(nonces_.back());
  nonces_.pop_back();
  return n;
}

Result<Response> Client::postOnce(const Context& context, const std::string& url, const std::optional<Json>& payload,
                                  const std::string& accept) {
  auto replayNonce = nonce(context);
  if (!replayNonce) return fail(replayNonce.error());
  Json header = Json::object();
  header["alg"] = "ES256";
  const std::string kid = accountURL();
  // Without an account URL the CA cannot look the key up, so the public key itself is sent.
  if (kid.empty()) {
    header["jwk"] = key_.jwk();
  } else {
    header["kid"] = kid;
  }
  header["nonce"] = *replayNonce;
  header["url"] = url;
  const std::string protectedPart = base64UrlEncode(header.dump());
  // No payload gives an empty string, whereas an empty JSON object gives "e30"; the CA treats the
  // two differently.
  const std::string payloadPart = payload ? base64UrlEncode(payload->dump()) : std::string();
  // The signature covers the encoded parts exactly as they are sent, so both strings are built
  // once and reused below.
  auto signature = key_.sign(protectedPart + "." + payloadPart);
  if (!signature) return fail(signature.error());
  Json jws = Json::object();
  jws["protected"] = protectedPart;
  jws["payload"] = payloadPart;
  jws["signature"] = base64UrlEncode(*signature);
  return send(context, "POST", url, jws.dump(), accept);
}

Result<Response> Client::post(const Context& context, const std::string& url, const std::optional<Json>& payload,
                              const std::string& accept) {
  if (Error err = loadDirectory(context)) return fail(err);
  // Each pass signs again, because the nonce is inside the signed header. With kNonceRetries at 8,
  // attempts 0 to 7 run and the eighth refusal is returned to the caller.
  for (int attempt = 0;; ++attempt) {
    auto answer = postOnce(context, url, payload, accept);
    if (answer) return answer;
    const auto* problem = as<Problem>(answer.error());
    // A nonce the CA refused: the answer carried a fresh one, which the next attempt uses.
    if (problem == nullptr || !problem->is("badNonce") || attempt + 1 >= kNonceRetries) return answer;
  }
}

Result<Response> Client::get(const Context& context, const std::string& url) { return send(context, "GET", url, "", ""); }

// Does nothing once an account URL is set. Until then the request is signed with "jwk"; storing
// the URL from the Location header switches later posts to "kid".
Error Client::registerAccount(const Context& context) {
  if (Error err = loadDirectory(context)) return err;
  if (!accountURL().empty()) return {};
  Json payload = Json::object();
  payload["termsOfServiceAgreed"] = true;
  auto answer = post(context, endpoint("newAccount"), payload);
  if (!answer) return answer.error();
  const std::string url = answer->location();
  if (url.empty() || !sameOrigin(url, issuer_.directoryURL)) return newError("acme: the CA gave no usable account URL");
  setAccountURL(url);
  return {};
}

}  // namespace tavlin::acme
