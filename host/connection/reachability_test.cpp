/*
 * Checks publicTarget against a fake network: a table of hosts, known addresses and DNS answers,
 * and one lookup that never answers by itself. The table compares the returned address or error
 * text and the calls the fake recorded. The hanging lookup runs against the fake clock, which a
 * second thread moves forward, so the eight seconds pass without real waiting.
 */
#include "connection/reachability.h"

#include <gtest/gtest.h>

#include <thread>

#include "connection/fake_operations.h"

namespace tavlin::connection {
namespace {

using testing::FakeNetwork;
using testing::ip;

// Expected when the A answers differ from each other or from the known address, or are private or
// loopback.
const char* const kOnlyA = "DNS A 레코드가 원본 서버의 공인 IPv4만 가리키도록 설정하세요.";

TEST(PublicTarget, ANameMustPointOnlyAtThePublicAddress) {
  struct Case {
    const char* name;
    std::string host;
    std::optional<address::IP> known;
    Result<std::vector<address::IP>> answers;
    std::string error;  // empty: the first answer is the target
  };
  // An empty list makes a successful lookup without answers, a different case from lookup_failed,
  // though both end in the same message.
  const auto answers = [](std::initializer_list<const char*> texts) {
    std::vector<address::IP> list;
    for (const char* t : texts) list.push_back(ip(t));
    return Result<std::vector<address::IP>>(list);
  };
  const std::vector<Case> cases = {
      {"one_a_record", "music.example.com", ip("11.22.33.7"), answers({"11.22.33.7"}), ""},
      {"same_a_twice", "music.example.com", ip("11.22.33.7"), answers({"11.22.33.7", "11.22.33.7"}), ""},
      {"nothing_known", "music.example.com", std::nullopt, answers({"11.22.33.9"}), ""},
      {"mapped_v4_answer", "music.example.com", ip("11.22.33.7"), answers({"::ffff:11.22.33.7"}), ""},
      {"two_different_a", "music.example.com", std::nullopt, answers({"11.22.33.7", "11.22.33.8"}), kOnlyA},
      {"a_elsewhere", "music.example.com", ip("11.22.33.7"), answers({"44.55.66.3"}), kOnlyA},
      {"private_a", "music.example.com", std::nullopt, answers({"192.168.0.10"}), kOnlyA},
      {"loopback_a", "music.example.com", std::nullopt, answers({"127.0.0.1"}), kOnlyA},
      {"aaaa_too", "music.example.com", ip("11.22.33.7"), answers({"11.22.33.7", "2001:db8::7"}),
       "이 IPv4 설정에는 원본 IPv4만 가리키는 DNS 이름을 사용하세요. AAAA 레코드는 별도 IPv6 경로가 필요합니다."},
      {"no_answer", "music.example.com", ip("11.22.33.7"), answers({}), "입력한 DNS 이름을 확인할 수 없습니다."},
      {"lookup_failed", "music.example.com", ip("11.22.33.7"), fail(newError("SERVFAIL")), "입력한 DNS 이름을 확인할 수 없습니다."},
      {"literal_is_known", "11.22.33.7", ip("11.22.33.7"), answers({}), ""},
      {"literal_nothing_known", "11.22.33.7", std::nullopt, answers({}), ""},
      {"literal_differs", "11.22.33.8", ip("11.22.33.7"), answers({}), "입력한 IP와 공유기의 공인 IP가 다릅니다."},
  };
  for (const Case& c : cases) {
    FakeNetwork network;
    // Stored under the name with its final dot, the form publicTarget asks for.
    network.dns[c.host + "."] = c.answers;
    auto target = publicTarget(Context::background(), network.operations(), c.host, c.known);
    if (c.error.empty()) {
      ASSERT_TRUE(target) << c.name << ": " << target.error().message();
      const address::IP expected = address::IP::parse(c.host) ? ip(c.host.c_str()) : c.answers->front().unmapped();
      EXPECT_EQ(**target, expected) << c.name;
    } else {
      ASSERT_FALSE(target) << c.name;
      EXPECT_EQ(target.error().message(), c.error) << c.name;
    }
    // A literal is never looked up; a name is looked up as an absolute name.
    const auto calls = network.callsSoFar();
    EXPECT_EQ(calls.empty(), address::IP::parse(c.host).has_value()) << c.name;
    if (!calls.empty()) {
      EXPECT_EQ(calls.front(), "dns " + c.host + ".") << c.name;
    }
  }
}

TEST(PublicTarget, ALookupThatHangsEndsAfterEightSeconds) {
  FakeNetwork network;
  Operations ops = network.operations();
  // Records the call first, because the mover thread waits for that record, then blocks until the
  // context ends.
  ops.dns = [&](const Context& context, const std::string&) -> Result<std::vector<address::IP>> {
    network.call("dns", context);
    context.wait();
    return fail(context.err());
  };
  std::thread mover([&] {
    // The limit is set before the lookup is asked.
    while (network.callsSoFar().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Seven seconds leave the limit of eight one short; the next step reaches it. Moving the clock
    // before the limit exists would start the eight seconds later and leave the lookup hanging.
    network.clock.advance(std::chrono::seconds(7));
    network.clock.advance(std::chrono::seconds(1));
  });
  auto target = publicTarget(Context::background(), ops, "slow.example.com", std::nullopt);
  // Joined before the assertion, which can leave the test: destroying a joinable thread ends the
  // process.
  mover.join();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(), "입력한 DNS 이름을 확인할 수 없습니다.");
}

}  // namespace
}  // namespace tavlin::connection
