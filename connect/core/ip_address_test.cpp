/*
 * Pins down which texts count as IP literals and how each accepted address is classified. The
 * first test covers parsing alone; the parameterised suite parses one address per row and compares
 * the four predicates with the flags in that row.
 */
#include "ip_address.h"

#include <gtest/gtest.h>

namespace tavlin::connect {
namespace {

TEST(IPAddress, OnlyCanonicalLiteralsParse) {
  for (const char* text : {"1.2.3.4", "255.255.255.255", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(IPAddress::parse(text)) << text;
  }
  // Each text breaks a different rule: a leading zero, too few parts, too many, a zone, no text at
  // all, a host name, a leading space, and the brackets used in URLs.
  for (const char* text : {"010.1.2.3", "127.1", "1.2.3.4.5", "fe80::1%en0", "", "host", " 1.2.3.4", "[::1]"}) {
    EXPECT_FALSE(IPAddress::parse(text)) << text;
  }
  EXPECT_TRUE(IPAddress::parse("1.2.3.4")->isV4());
  EXPECT_EQ(IPAddress::parse("::1")->bytes().size(), 16u);
  // Nothing may follow a literal behind a NUL.
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL and what follows inside the view. As a plain C string the text
  // would end at the NUL, and the test would see only the valid literal before it.
  EXPECT_FALSE(IPAddress::parse("2001:db8::1\0trailing"sv));
  EXPECT_FALSE(IPAddress::parse("1.2.3.4\0"sv));
}

struct ClassCase {
  const char* text;
  bool loopback;
  bool privateManagement;
  bool cgnat;
  bool isPublic;
};

class Classify : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classify, Predicates) {
  const ClassCase& c = GetParam();
  const auto ip = IPAddress::parse(c.text);
  // Stops this row when parsing fails, because the checks below dereference the optional.
  ASSERT_TRUE(ip) << c.text;
  EXPECT_EQ(ip->isLoopback(), c.loopback) << c.text;
  EXPECT_EQ(ip->isPrivateManagementIP(), c.privateManagement) << c.text;
  EXPECT_EQ(ip->isCarrierGradeNAT(), c.cgnat) << c.text;
  EXPECT_EQ(ip->isPublic(), c.isPublic) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Classify,
    ::testing::Values(ClassCase{"8.8.8.8", false, false, false, true}, ClassCase{"127.0.0.1", true, false, false, false},
                      ClassCase{"10.1.2.3", false, true, false, false}, ClassCase{"172.16.0.1", false, true, false, false},
                      ClassCase{"172.32.0.1", false, false, false, true}, ClassCase{"192.168.1.10", false, true, false, false},
                      ClassCase{"100.64.0.1", false, true, true, false}, ClassCase{"100.127.255.255", false, true, true, false},
                      ClassCase{"100.128.0.1", false, false, false, true}, ClassCase{"169.254.1.1", false, false, false, false},
                      ClassCase{"0.1.2.3", false, false, false, false}, ClassCase{"192.0.0.5", false, false, false, false},
                      ClassCase{"192.0.2.5", false, false, false, false}, ClassCase{"192.0.1.5", false, false, false, true},
                      ClassCase{"192.88.99.1", false, false, false, false}, ClassCase{"198.18.0.1", false, false, false, false},
                      ClassCase{"198.19.255.1", false, false, false, false}, ClassCase{"198.51.100.1", false, false, false, false},
                      ClassCase{"203.0.113.1", false, false, false, false}, ClassCase{"224.0.0.1", false, false, false, false},
                      ClassCase{"255.255.255.255", false, false, false, false}, ClassCase{"::1", true, false, false, false},
                      ClassCase{"fc00::1", false, true, false, false}, ClassCase{"fd12::1", false, true, false, false},
                      ClassCase{"fe80::1", false, false, false, false}, ClassCase{"2606:4700::1111", false, false, false, true},
                      ClassCase{"2001:db8::1", false, false, false, false}, ClassCase{"2001:1ff::1", false, false, false, false},
                      ClassCase{"2001:200::1", false, false, false, true}, ClassCase{"2002::1", false, false, false, false},
                      ClassCase{"3fff::1", false, false, false, false}, ClassCase{"3fff:1000::1", false, false, false, true},
                      ClassCase{"::ffff:8.8.8.8", false, false, false, false}, ClassCase{"::", false, false, false, false},
                      ClassCase{"ff02::1", false, false, false, false}));

}  // namespace
}  // namespace tavlin::connect
