/*
 * Checks a username and password against a Navidrome server with a single Subsonic ping and gives
 * back the server's version or an error. `check` turns down missing credentials without any
 * traffic, builds the form with `pingRequest` and fetches it. `judgeHead` may settle the matter
 * from the headers alone; otherwise `readAnswer` judges the complete answer, or
 * `translateTransferError` the failed transfer. The password itself is not put in the request,
 * only a salted digest of it.
 */
#include "navidrome_client.h"

#include <openssl/evp.h>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url_text.h"
#include "connection_error.h"
#include "subsonic/envelope.h"

namespace tavlin::connect {
namespace {

// One limit for the announced length, the reader and the body received; exactly 65536 bytes is
// still accepted.
constexpr size_t kMaxAnswer = 65536;

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool blank(const std::string& s) { return trimSpace(s).empty(); }

// What the status and the announced length alone decide, before any of the body is read.
std::optional<ConnectionError> judgeHead(int status, const net::Headers& headers) {
  if (status >= 300 && status <= 399) return ConnectionError::redirect;
  if (status == 401 || status == 403) return ConnectionError::authenticationFailed;
  if (status == 404) return ConnectionError::invalidResponse;
  if (status != 200) return ConnectionError::rejected;
  if (auto length = headers.get("Content-Length"); length && length->size() > 0) {
    // The digit and length tests guard std::stoull, which throws on text that is no number or is
    // too large. Up to 18 digits fit in 64 bits; more count as oversized unread. "70000" is
    // refused here, while a value with other characters decides nothing and leaves the limit to
    // the body check.
    if (length->find_first_not_of("0123456789") == std::string::npos &&
        (length->size() > 18 || std::stoull(*length) > kMaxAnswer)) {
      return ConnectionError::invalidResponse;
    }
  }
  return std::nullopt;
}

Result<NavidromeServer> readAnswer(const net::ClientResponse& answer) {
  const auto fault = [](ConnectionError e) { return fail(makeError(e)); };
  if (auto decided = judgeHead(answer.status, answer.headers)) return fault(*decided);
  // Catches an oversized body whose length was not announced, or was announced wrongly.
  if (answer.bodyTruncated || answer.body.size() > kMaxAnswer) return fault(ConnectionError::invalidResponse);

  // Decoded as the app's answer type: keys as written, a member of the wrong type fails it all.
  const auto envelope = subsonic::readEnvelope(answer.body, {.exactKeys = true, .strictTypes = true});
  if (!envelope || !envelope->status) return fault(ConnectionError::invalidResponse);
  if (envelope->failed()) {
    const auto code = envelope->errorCode;
    // Subsonic uses 40 for a wrong username or password, and 40 to 44 are treated alike as failed
    // sign-in. A missing code, or one such as 70, gives `rejected`.
    if (code && *code >= 40 && *code <= 44) return fault(ConnectionError::authenticationFailed);
    return fault(ConnectionError::rejected);
  }
  if (envelope->status != "ok") return fault(ConnectionError::invalidResponse);
  // Asked only after the status, so other Subsonic servers that accept the ping end here, while a
  // refused sign-in on one of them is still reported as such.
  if (!envelope->fromNavidrome()) return fault(ConnectionError::incompatibleServer);
  NavidromeServer server{"Navidrome", std::nullopt};
  server.version = envelope->serverVersion;
  return server;
}

}  // namespace

net::ClientOptions NavidromeClient::directConfiguration() {
  net::ClientOptions options;
  // A request that shows no progress for 10 s, or an exchange that takes 15 s in all, times out.
  options.connectTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(15);
  options.maxRedirects = 0;
  options.reader.maxBodyBytes = kMaxAnswer;
  return options;
}

Result<net::ClientRequest> NavidromeClient::pingRequest(const NavidromeEndpoint& endpoint, const std::string& username,
                                                        const std::string& password) {
  // A fresh salt for each request makes the token differ each time. 16 random bytes give 32 hex
  // digits.
  auto random = randomBytes(16);
  if (!random) return fail(random.error());
  const std::string salt = hexLower(*random);
  // Subsonic's token scheme: the digest covers the password followed by the salt. The server
  // repeats it with the salt sent in `s`, so neither the order nor the lower-case hex may change.
  const std::string token = md5Hex(password + salt);

  net::ClientRequest request;
  request.method = "POST";
  request.url = endpoint.address() + "/rest/ping.view";
  request.headers.set("Accept", "application/json");
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  const std::pair<const char*, std::string> fields[] = {
      {"u", username}, {"s", salt}, {"t", token}, {"v", "1.16.1"}, {"c", "TavlinConnect"}, {"f", "json"},
  };
  for (const auto& [name, value] : fields) {
    if (!request.body.empty()) request.body += '&';
    // Without the encoding a username such as "a&b" would split into two form fields; it goes out
    // as a%26b.
    request.body += std::string(name) + "=" + percentEncode(value, isUnreserved);
  }
  return request;
}

// The order matters: cancellation comes first, so that a caller who gave up is not told of a
// connection problem, and an error that is already a ConnectionError stays as it is. Whatever is
// neither a timeout nor a certificate failure becomes `unreachable`.
Error translateTransferError(const Context& context, const Error& err) {
  if (context.done() && isCancellation(err)) return context.err();
  if (isCancellation(err)) return err;
  if (connectionError(err)) return err;
  if (is(err, net::ErrClientTimeout)) return makeError(ConnectionError::timedOut);
  if (const auto* transfer = as<net::TransferError>(err); transfer && transfer->certificateFailure()) {
    return makeError(ConnectionError::certificateError);
  }
  return makeError(ConnectionError::unreachable);
}

Result<NavidromeServer> NavidromeClient::check(const Context& context, const NavidromeEndpoint& endpoint,
                                               const std::string& username, const std::string& password) const {
  // The username must hold more than white space; a password made of spaces is let through, since
  // it could be a real one.
  if (blank(username) || password.empty()) return fail(makeError(ConnectionError::missingCredentials));
  auto request = pingRequest(endpoint, username, password);
  if (!request) return fail(request.error());
  // The head decides as soon as it is complete: a refusal or an oversized answer does not wait
  // for a body that may never come.
  std::optional<ConnectionError> decided;
  // A copy for this call: the hook set below refers to the local `decided`, which must not outlive
  // the call inside the shared options_.
  net::ClientOptions options = options_;
  options.reader.onHead = [&decided](int status, const net::Headers& headers) {
    decided = judgeHead(status, headers);
    return !decided;
  };
  auto answer = net::fetch(context, *request, options);
  // Comes before the look at `answer`: an exchange stopped by the hook may end as an error, and a
  // 401 would then be reported as `unreachable`.
  if (decided) return fail(makeError(*decided));
  if (!answer) return fail(translateTransferError(context, answer.error()));
  return readAnswer(*answer);
}

}  // namespace tavlin::connect
