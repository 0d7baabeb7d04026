/*
 * Pings the local music server without credentials and succeeds only if a Navidrome refuses it for
 * lack of them. Failures are sorted in order: no answer, an answer that is not Navidrome's, then
 * one that does not demand authentication.
 */
#include "origin/source_check.h"

#include "subsonic/envelope.h"

namespace tavlin::origin {
namespace {

constexpr auto kCheckLimit = std::chrono::seconds(5);
constexpr size_t kMaxAnswer = 16384;

}  // namespace

Error CheckSource(const Context& context, net::Transport* transport) {
  net::DefaultTransport fallback;
  if (transport == nullptr) transport = &fallback;

  auto [limited, cancel] = withTimeout(context, kCheckLimit);
  net::ClientRequest request;
  request.url = "http://127.0.0.1:4533/rest/ping.view?f=json&c=tavlin&v=1.16.1";
  request.headers.set("User-Agent", "");  // none: the ping must not identify a client program
  // One byte above the limit, so that an answer of exactly 16384 bytes passes and one of 16385 is
  // seen as too long.
  auto answer = transport->RoundTrip(limited, request, {.maxBodyBytes = kMaxAnswer + 1});
  cancel();
  if (!answer) {
    // Asks the caller's context, not the limited one: a cancelled caller gets its own error back,
    // while running out of the 5 s here counts as unreachable.
    if (context.done()) return context.err();
    return wrapf("cannot reach local Navidrome at 127.0.0.1:4533", answer.error());
  }

  const Error notNavidrome = newError("local server did not identify itself as Navidrome at 127.0.0.1:4533");
  if (answer->bodyTruncated || answer->body.size() > kMaxAnswer || answer->status != 200) return notNavidrome;
  const auto envelope = subsonic::readEnvelope(answer->body, {});
  if (!envelope || !envelope->fromNavidrome() || envelope->version.value_or("").empty()) return notNavidrome;

  // Without credentials a protected server refuses the ping with one of these codes.
  const auto code = envelope->errorCode;
  const bool refused = envelope->failed() && (code == 10 || code == 40 || code == 41);
  if (!refused) return newError("local Navidrome must require Subsonic authentication");
  return Error();
}

Error CheckLocal(const Context& context) { return CheckSource(context, nullptr); }

}  // namespace tavlin::origin
