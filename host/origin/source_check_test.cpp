/*
 * Tests how CheckSource judges a music server's ping answer, with no network involved. A canned
 * transport hands back a prepared response or failure and records the request, so a test can check
 * both the verdict and what was asked. A table of answers covers the verdicts; separate tests
 * cover the request itself, a transport failure and cancellation.
 */
#include "origin/source_check.h"

#include <gtest/gtest.h>

namespace tavlin::origin {
namespace {

// Answers every request with the canned response and remembers what was asked.
class CannedTransport final : public net::Transport {
 public:
  Result<net::ClientResponse> answer;
  net::ClientRequest asked;
  size_t askedCap = 0;

  Result<net::ClientResponse> RoundTrip(const Context&, const net::ClientRequest& request,
                                        const net::ResponseReader& reader) override {
    asked = request;
    // The cap is recorded but not applied, so an overlong body comes back whole and CheckSource
    // itself has to refuse it.
    askedCap = reader.maxBodyBytes;
    return answer;
  }
  net::UpstreamPlace place() const override { return {}; }
};

// Sets no headers, so the accepted cases also show that no Content-Type is needed.
net::ClientResponse reply(int status, std::string body) {
  net::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct SourceCase {
  const char* name;
  int status;
  std::string body;
  const char* error;  // empty for success
};

class SourceCheck : public testing::TestWithParam<SourceCase> {};

TEST_P(SourceCheck, Classifies) {
  CannedTransport transport;
  transport.answer = reply(GetParam().status, GetParam().body);
  const Error err = CheckSource(Context::background(), &transport);
  // A success has an empty message, so one comparison serves both accepted and refused answers.
  EXPECT_EQ(err.message(), GetParam().error);
}

// An acceptable answer, reused below with another status or with padding so that only that one
// change can cause the refusal.
const std::string kProtected10 =
    R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"navidrome","serverVersion":"0.65.0","error":{"code":10,"message":"missing"}}})";

// Codes 10, 40 and 41 count as protected, and the case of keys and of the type is ignored. A
// server that identifies itself but answers ok, or fails with code 70, is told to require
// authentication; the other refusals concern identity. The padding in too_long is whitespace that
// JSON permits, so its length alone is at fault. The last argument names each test after its case,
// so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, SourceCheck,
    testing::Values(
        SourceCase{"protected_code_10", 200, kProtected10, ""},
        SourceCase{"protected_code_40", 200,
                   R"({"subsonic-response":{"status":"failed","version":"1","type":"Navidrome","error":{"code":40}}})", ""},
        SourceCase{"keys_in_capitals", 200,
                   R"({"Subsonic-Response":{"STATUS":"failed","Version":"1","TYPE":"navidrome","Error":{"Code":41}}})", ""},
        SourceCase{"anonymous_ok", 200, R"({"subsonic-response":{"status":"ok","version":"1","type":"navidrome"}})",
                   "local Navidrome must require Subsonic authentication"},
        SourceCase{"other_error_code", 200,
                   R"({"subsonic-response":{"status":"failed","version":"1","type":"navidrome","error":{"code":70}}})",
                   "local Navidrome must require Subsonic authentication"},
        SourceCase{"other_type", 200,
                   R"({"subsonic-response":{"status":"failed","version":"1","type":"gonic","error":{"code":10}}})",
                   "local server did not identify itself as Navidrome at 127.0.0.1:4533"},
        SourceCase{"empty_version", 200,
                   R"({"subsonic-response":{"status":"failed","version":"","type":"navidrome","error":{"code":10}}})",
                   "local server did not identify itself as Navidrome at 127.0.0.1:4533"},
        SourceCase{"not_json", 200, "<html></html>", "local server did not identify itself as Navidrome at 127.0.0.1:4533"},
        SourceCase{"status_401", 401, kProtected10, "local server did not identify itself as Navidrome at 127.0.0.1:4533"},
        SourceCase{"too_long", 200, kProtected10 + std::string(16384, ' '),
                   "local server did not identify itself as Navidrome at 127.0.0.1:4533"}),
    [](const auto& info) { return info.param.name; });

TEST(SourceCheck, AsksThePingWithoutCredentialsOrUserAgent) {
  CannedTransport transport;
  transport.answer = reply(200, kProtected10);
  ASSERT_FALSE(CheckSource(Context::background(), &transport));
  // The URL names the default address even though a transport was passed in; a transport that
  // leads elsewhere has to rewrite it.
  EXPECT_EQ(transport.asked.url, "http://127.0.0.1:4533/rest/ping.view?f=json&c=tavlin&v=1.16.1");
  EXPECT_EQ(transport.asked.method, "GET");
  EXPECT_EQ(transport.asked.headers.get("User-Agent"), "");
  // One more than 16384, so a body that runs over can be told from one that just fits.
  EXPECT_EQ(transport.askedCap, 16385u);
}

// The cause, "connection refused", does not appear in the message; the whole text is compared.
TEST(SourceCheck, TransportFailureSaysItCannotReach) {
  CannedTransport transport;
  transport.answer = fail(newError("connection refused"));
  EXPECT_EQ(CheckSource(Context::background(), &transport).message(), "cannot reach local Navidrome at 127.0.0.1:4533");
}

TEST(SourceCheck, CancellationIsNotReportedAsUnreachable) {
  CannedTransport transport;
  // The canned transport ignores its context, so the cancellation has to be given as its answer
  // too.
  transport.answer = fail(ErrCanceled);
  auto [context, cancel] = withCancel(Context::background());
  // Cancelled before the call, so CheckSource sees a finished context from the start.
  cancel();
  EXPECT_TRUE(isCancellation(CheckSource(context, &transport)));
}

}  // namespace
}  // namespace tavlin::origin
