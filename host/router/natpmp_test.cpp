/*
 * Exercises the NAT-PMP code without a network: a scripted router supplies the answers and records
 * the requests, and a manual clock moves only when told to. The tests go from single answers
 * through pmpRequest and pmpAddress to opening and renewing whole leases. Answers are consumed in
 * order, so each script must list the address answer before the mapping answer, as openPMP and
 * Renew ask for them.
 */
#include "router/natpmp.h"

#include <gtest/gtest.h>

#include <deque>

#include "router/errors.h"

namespace tavlin::router {
namespace {

using namespace std::chrono_literals;

// Takes ints so that values above 127, such as the answer opcodes 128 and 130, can be written
// without a cast at each use.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// An address answer: result, epoch, address.
std::string addressAnswer(uint16_t result, uint32_t epoch, std::array<int, 4> ip = {93, 184, 216, 34}) {
  // Numbers are split high byte first: epoch 1000 becomes 0, 0, 3, 232. The result is always 12
  // bytes, even for a decline.
  return bytes({0, 128, result >> 8, result & 0xff, int(epoch >> 24), int(epoch >> 16 & 0xff), int(epoch >> 8 & 0xff),
                int(epoch & 0xff), ip[0], ip[1], ip[2], ip[3]});
}

// A mapping answer: result, epoch, internal, external, lifetime.
std::string mappingAnswer(uint16_t result, uint32_t epoch, uint16_t internal, uint16_t external, uint32_t lifetime) {
  // Always 16 bytes. Port 14533 becomes 56, 197 and port 443 becomes 1, 187; zero for both
  // external port and lifetime makes the empty grant that unavailableDecline looks for.
  return bytes({0, 130, result >> 8, result & 0xff, int(epoch >> 24), int(epoch >> 16 & 0xff), int(epoch >> 8 & 0xff),
                int(epoch & 0xff), internal >> 8, internal & 0xff, external >> 8, external & 0xff, int(lifetime >> 24),
                int(lifetime >> 16 & 0xff), int(lifetime >> 8 & 0xff), int(lifetime & 0xff)});
}

// A router that answers from a script and remembers what it was asked.
struct ScriptedRouter {
  std::deque<Result<std::string>> answers;
  std::vector<std::string> requests;
  Exchange exchange() {
    // The function keeps a pointer to this router, so the router must outlive every lease opened
    // with it.
    return [this](const Context&, std::string_view request) -> Result<std::string> {
      // Recorded before the script is looked at, so a request that gets no answer counts too.
      requests.emplace_back(request);
      // An exhausted script behaves like a silent router, with the same error udpPMP gives after
      // its last wait.
      if (answers.empty()) return fail(ErrNoNATPMPResponse);
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
  }
};

const Home kHome{*address::IP::parse("192.168.1.20"), *address::IP::parse("192.168.1.1"), 14533, 443, {2, "eth0"}};
const std::string kAddressRequest = bytes({0, 0});
// Written out by hand, so a change in how the request is encoded shows up: 0x38c5 is 14533, 0x01bb
// is 443 and 0x0258 is the 600-second lifetime.
const std::string kMappingRequest = bytes({0, 2, 0, 0, 0x38, 0xc5, 0x01, 0xbb, 0, 0, 0x02, 0x58});

struct RequestCase {
  const char* name;
  std::string request;
  std::string answer;
  const char* message;      // empty: success
  bool automaticUnavailable = false;
};

class PmpRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(PmpRequest, ValidatesTheAnswer) {
  const RequestCase& c = GetParam();
  ScriptedRouter router{{c.answer}};
  // The request's size tells the two kinds apart: 2 bytes ask for the address, 12 for a mapping.
  const size_t expected = c.request.size() == 2 ? 12 : 16;
  auto answer = pmpRequest(Context::background(), router.exchange(), c.request, expected);
  if (std::string(c.message).empty()) {
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
    return;
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), c.message);
  // Compared in both directions, so a plain decline that wrongly gained the sentinel fails as
  // well.
  EXPECT_EQ(is(answer.error(), ErrAutomaticUnavailable), c.automaticUnavailable);
}

// Most rows sit next to a limit. Seven bytes are too short for a header, while eight are enough to
// report code 2 but not to mark it unavailable. The address answer given to a mapping request is
// padded to 16 bytes, so only its opcode, 128 instead of 130, can refuse it. Code 5 is tried with
// an echoed request, with other bytes of the same length and with an empty grant; the first and
// last count as unavailable.
INSTANTIATE_TEST_SUITE_P(
    Answers, PmpRequest,
    ::testing::Values(
        RequestCase{"address_success", kAddressRequest, addressAnswer(0, 7), ""},
        RequestCase{"mapping_success", kMappingRequest, mappingAnswer(0, 7, 14533, 443, 600), ""},
        RequestCase{"too_short", kAddressRequest, bytes({0, 128, 0, 0, 0, 0, 0}), "unexpected NAT-PMP response"},
        RequestCase{"other_version", kAddressRequest, bytes({1, 128, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4}),
                    "unexpected NAT-PMP response"},
        RequestCase{"address_answer_to_a_mapping", kMappingRequest, addressAnswer(0, 7) + bytes({0, 0, 0, 0}),
                    "unexpected NAT-PMP response"},
        RequestCase{"success_of_wrong_length", kAddressRequest, addressAnswer(0, 7) + bytes({0}),
                    "invalid NAT-PMP response length"},
        RequestCase{"address_refused", kAddressRequest, addressAnswer(2, 7),
                    "router automatic port configuration is unavailable: router declined NAT-PMP request (code 2)", true},
        RequestCase{"address_network_failure", kAddressRequest, addressAnswer(3, 7),
                    "router declined NAT-PMP request (code 3)"},
        RequestCase{"address_refused_short", kAddressRequest, bytes({0, 128, 0, 2, 0, 0, 0, 7}),
                    "router declined NAT-PMP request (code 2)"},
        RequestCase{"mapping_refused_with_empty_grant", kMappingRequest, mappingAnswer(2, 7, 14533, 0, 0),
                    "router automatic port configuration is unavailable: router declined NAT-PMP request (code 2)", true},
        RequestCase{"mapping_refused_with_a_port", kMappingRequest, mappingAnswer(2, 7, 14533, 443, 0),
                    "router declined NAT-PMP request (code 2)"},
        RequestCase{"mapping_out_of_resources_echoed", kMappingRequest,
                    bytes({0, 130, 0, 5}) + kMappingRequest.substr(4, 8),
                    "router automatic port configuration is unavailable: router declined NAT-PMP request (code 5)", true},
        RequestCase{"mapping_out_of_resources_not_echoed", kMappingRequest,
                    bytes({0, 130, 0, 5, 0, 0, 0, 9, 0, 0, 0, 0}), "router declined NAT-PMP request (code 5)"},
        RequestCase{"mapping_unsupported_opcode", kMappingRequest, mappingAnswer(5, 7, 14533, 0, 0),
                    "router automatic port configuration is unavailable: router declined NAT-PMP request (code 5)", true}),
    [](const auto& info) { return info.param.name; });

TEST(PmpAddress, RefusesAnAddressThatIsNotPublic) {
  // Shared carrier space, a private network, a documentation range and the unspecified address:
  // each answer is well formed, so only the publicIPv4 check can refuse it.
  for (const auto ip : {std::array{100, 64, 1, 2}, std::array{192, 168, 0, 1}, std::array{203, 0, 113, 7},
                        std::array{0, 0, 0, 0}}) {
    ScriptedRouter router{{addressAnswer(0, 1, ip)}};
    auto address = pmpAddress(Context::background(), router.exchange());
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), ErrNoPublicIPv4);
  }
  ScriptedRouter router{{addressAnswer(0, 99)}};
  auto address = pmpAddress(Context::background(), router.exchange());
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip.text(), "93.184.216.34");
  EXPECT_EQ(address->epoch, 99u);
}

TEST(OpenPMP, WithoutAnswerIsAutomaticUnavailableTellingWhy) {
  // With no answers scripted, the very first request fails and no mapping is asked for.
  ScriptedRouter router;
  ManualClock clock;
  auto lease = openPMP(Context::background(), kHome, router.exchange(), clock);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(is(lease.error(), ErrAutomaticUnavailable));
  EXPECT_EQ(lease.error().message(),
            "router automatic port configuration is unavailable: no usable NAT-PMP response from the default router");
}

struct OpenCase {
  const char* name;
  std::string mapping;
  const char* message;
  // An empty Error means that the row expects no particular sentinel, and only the message is
  // compared.
  Error sentinel;
};

class OpenPMPMapping : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenPMPMapping, RefusesWhatIsNotTheRequestedBoundedMapping) {
  // The address answer is good in every row, so a failure can only come from the mapping.
  ScriptedRouter router{{addressAnswer(0, 10), GetParam().mapping}};
  ManualClock clock;
  auto lease = openPMP(Context::background(), kHome, router.exchange(), clock);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), GetParam().message);
  if (GetParam().sentinel) {
    EXPECT_TRUE(is(lease.error(), GetParam().sentinel));
  }
  // The address request, then one mapping request; nothing is ever sent to delete.
  ASSERT_EQ(router.requests.size(), 2u);
  EXPECT_EQ(router.requests[1], kMappingRequest);
}

// Each row changes one field of an otherwise acceptable grant of 14533, 443 and 600. The lifetimes
// 0 and 3600 fall on either side of the accepted range of 1 to 600.
INSTANTIATE_TEST_SUITE_P(
    Grants, OpenPMPMapping,
    ::testing::Values(
        OpenCase{"alternate_port", mappingAnswer(0, 10, 14533, 8443, 600),
                 "the requested router port is already reserved; router returned an alternate port, left to its lease",
                 ErrPortReserved},
        OpenCase{"other_internal_port", mappingAnswer(0, 10, 14534, 443, 600), "router returned a different internal port", {}},
        OpenCase{"lifetime_zero", mappingAnswer(0, 10, 14533, 443, 0),
                 "router did not grant the requested bounded NAT-PMP lifetime", {}},
        OpenCase{"lifetime_3600", mappingAnswer(0, 10, 14533, 443, 3600),
                 "router did not grant the requested bounded NAT-PMP lifetime", {}}),
    [](const auto& info) { return info.param.name; });

// The router and clock belong to the fixture and so outlive the leases, which are locals of the
// tests.
class PmpLeaseTest : public ::testing::Test {
 protected:
  // A lease opened at epoch 1000 with a 600-second grant.
  std::unique_ptr<Lease> open() {
    // Assigning replaces whatever an earlier step left unused, so open can be called repeatedly in
    // one test.
    router.answers = {addressAnswer(0, 1000), mappingAnswer(0, 1000, 14533, 443, 600)};
    auto lease = openPMP(Context::background(), kHome, router.exchange(), clock);
    EXPECT_TRUE(lease) << lease.error().message();
    // A failed opening yields null, which the caller's ASSERT_TRUE turns into a stop before the
    // lease is used.
    return lease ? std::move(*lease) : nullptr;
  }
  ScriptedRouter router;
  ManualClock clock;
};

TEST_F(PmpLeaseTest, OpensWithTheGrantedLifetime) {
  auto lease = open();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->PublicIP().text(), "93.184.216.34");
  // Exact equality holds because the manual clock hasn't moved since the grant.
  EXPECT_EQ(*lease->until(), clock.now() + 600s);
  EXPECT_EQ(router.requests, (std::vector{kAddressRequest, kMappingRequest}));
}

TEST_F(PmpLeaseTest, RenewJudgesTheEpochAgainstElapsedTime) {
  struct Case {
    const char* name;
    // Seconds added to the opening epoch of 1000. As 300 s pass on the clock, the drift is this
    // value minus 300, and the tolerance is 300 / 8 + 3 = 40.
    uint32_t epochAdvance;
    std::array<int, 4> ip;
    bool renewed;
  };
  const Case cases[] = {
      {"in_step", 300, {93, 184, 216, 34}, true},
      {"drift_-10_within_40", 290, {93, 184, 216, 34}, true},
      {"drift_+40_at_the_tolerance", 340, {93, 184, 216, 34}, true},
      {"drift_+41_beyond", 341, {93, 184, 216, 34}, false},
      {"router_restarted", 10, {93, 184, 216, 34}, false},
      {"address_changed", 300, {93, 184, 216, 35}, false},
  };
  for (const Case& c : cases) {
    // A fresh lease per case, since a successful renewal stores a new epoch and time to measure
    // from. The clock runs on between cases, which is harmless because only differences count.
    auto lease = open();
    ASSERT_TRUE(lease);
    clock.advance(300s);
    // Refused cases never reach the mapping answer; the next open discards it.
    router.answers = {addressAnswer(0, 1000 + c.epochAdvance, c.ip), mappingAnswer(0, 1000 + c.epochAdvance, 14533, 443, 600)};
    Error err = lease->Renew(Context::background());
    if (c.renewed) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(*lease->until(), clock.now() + 600s) << c.name;
    } else {
      EXPECT_EQ(err, ErrLeaseOwnershipChanged) << c.name;
    }
  }
}

TEST_F(PmpLeaseTest, EpochGoingBackIsAnotherOwner) {
  auto lease = open();
  ASSERT_TRUE(lease);
  // After 2 s the tolerance is 2 / 8 + 3 = 3, and epoch 999 gives a drift of -1 - 2 = -3, still
  // within it. Only the separate test for a smaller epoch catches this one.
  clock.advance(2s);
  router.answers = {addressAnswer(0, 999)};
  EXPECT_EQ(lease->Renew(Context::background()), ErrLeaseOwnershipChanged);
}

TEST_F(PmpLeaseTest, RenewAfterCloseOrExpiryIsExpiredAndSendsNothing) {
  auto closed = open();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->Close(Context::background()));
  auto lapsed = open();
  ASSERT_TRUE(lapsed);
  // Lands exactly on the expiry time, which already counts as expired.
  clock.advance(600s);
  // Counted after both openings, so an equal count later proves that neither renewal sent
  // anything.
  const size_t sent = router.requests.size();
  EXPECT_EQ(closed->Renew(Context::background()), ErrLeaseExpired);
  EXPECT_EQ(lapsed->Renew(Context::background()), ErrLeaseExpired);
  EXPECT_EQ(router.requests.size(), sent);
}

TEST_F(PmpLeaseTest, RenewReportsAFailedAddressRequestUnchanged) {
  auto lease = open();
  ASSERT_TRUE(lease);
  // Code 3 is never treated as unavailable, so the decline comes back without the sentinel's text,
  // and Renew returns it before comparing address or epoch.
  router.answers = {addressAnswer(3, 1001)};
  EXPECT_EQ(lease->Renew(Context::background()).message(), "router declined NAT-PMP request (code 3)");
}

}  // namespace
}  // namespace tavlin::router
