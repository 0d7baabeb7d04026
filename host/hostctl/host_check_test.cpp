/*
 * Runs checkedHost over a table of inputs and compares either the cleaned host or the exact error
 * text. The two messages tell the refusing stage apart: one belongs to the character and length
 * check, the other to the identifier check that follows it. An input expecting the second must
 * therefore pass the first.
 */
#include "hostctl/host_check.h"

#include <gtest/gtest.h>

namespace tavlin::hostctl {
namespace {

const char* const kSyntax = "공인 IPv4 주소 또는 DNS 이름만 입력하세요.";
const char* const kInvalid = "공인 IPv4 주소 또는 DNS 전용 호스트 이름을 확인하세요.";

struct HostCase {
  std::string input;
  std::string result;  // the cleaned host, or the error text
  bool ok;
};

class CheckedHost : public testing::TestWithParam<HostCase> {};

TEST_P(CheckedHost, CleansOrRefuses) {
  auto r = checkedHost(GetParam().input);
  ASSERT_EQ(static_cast<bool>(r), GetParam().ok) << GetParam().input;
  EXPECT_EQ(r ? *r : r.error().message(), GetParam().result);
}

// The explicit lengths 9 and 18 keep the NUL inside the string. Built from the literal alone, the
// string would end before the NUL and the case would test a plain valid host.
INSTANTIATE_TEST_SUITE_P(
    Hosts, CheckedHost,
    testing::Values(HostCase{"", "", true}, HostCase{"   ", "", true}, HostCase{" Music.Example.COM. ", "music.example.com", true},
                    HostCase{"8.8.8.8", "8.8.8.8", true}, HostCase{"user@example.com", kSyntax, false},
                    HostCase{"example.com/x", kSyntax, false}, HostCase{"example.com:443", kSyntax, false},
                    HostCase{"[2606:4700::1111]", kSyntax, false}, HostCase{"a%2e.com", kSyntax, false},
                    HostCase{"a\\b.com", kSyntax, false}, HostCase{"a?b.com", kSyntax, false}, HostCase{"a#b.com", kSyntax, false},
                    HostCase{std::string(254, 'a'), kSyntax, false}, HostCase{"192.168.1.10", kInvalid, false},
                    HostCase{"music.local", kInvalid, false}, HostCase{"nodot", kInvalid, false},
                    // A control character goes nowhere: nothing may be cut off behind a NUL.
                    HostCase{std::string("8.8.8.8\0x", 9), kSyntax, false},
                    HostCase{std::string("music.example.com\0", 18), kSyntax, false},
                    HostCase{"music\texample.com", kSyntax, false}, HostCase{"music.example.com\x7f", kSyntax, false}));

}  // namespace
}  // namespace tavlin::hostctl
