/*
 * Checks address parsing, classification and prefix matching, and then the splitting and reading
 * of host and port. Much of it is table-driven: a text is paired with its expected outcome, often
 * with neighbours on both sides of a range's edge. The classification table runs as one
 * parameterised test per address, so a failure names the address.
 */
#include "address/ip.h"

#include <gtest/gtest.h>

#include "address/host_port.h"

namespace tavlin::address {
namespace {

TEST(IP, ParsesTheWholeTextOnly) {
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "010.1.1.1", "1.2.3.256", " 1.2.3.4", "1.2.3.4 ", "[::1]", "::1%",
                               "1.2.3.4%eth0", "example.com"}) {
    EXPECT_FALSE(IP::parse(bad, {.allowZone = true})) << bad;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, embedded NUL included; a plain char pointer
  // would end at the NUL and hide what follows.
  EXPECT_FALSE(IP::parse("8.8.8.8\0x"sv));
  EXPECT_FALSE(IP::parse("2606:4700::1111\0"sv));
  EXPECT_FALSE(IP::parse("fe80::1%eth0"));
  auto zoned = IP::parse("FE80::1%eth0", {.allowZone = true});
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->zone(), "eth0");
  EXPECT_EQ(zoned->text(), "fe80::1%eth0");
  EXPECT_EQ(IP::parse("8.8.4.4")->v4Value(), 0x08080404u);
  EXPECT_EQ(IP::v4(0x7f000001), *IP::parse("127.0.0.1"));
}

TEST(IP, MappedAddressesUnmapToIPv4) {
  auto mapped = IP::parse("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(mapped->is4());
  EXPECT_TRUE(mapped->isV4Mapped());
  // The loopback rule does not look inside a mapped address, so a caller has to unmap first.
  EXPECT_FALSE(mapped->isLoopback());
  EXPECT_TRUE(mapped->unmapped().is4());
  EXPECT_TRUE(mapped->unmapped().isLoopback());
  EXPECT_EQ(IP::parse("::1")->unmapped(), *IP::parse("::1"));
}

struct ClassCase {
  const char* text;
  const char* facts;  // the facts that hold, one letter each: Loopback, Private, Shared NAT,
                      // link-Local, Multicast, Global unicast, public (Internet), Unspecified
};

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, Facts) {
  const auto ip = IP::parse(GetParam().text);
  ASSERT_TRUE(ip) << GetParam().text;
  // The letters are appended in a fixed order, and the table's strings have to follow it.
  // Comparing the whole string catches a fact too many as well as one missing.
  std::string facts;
  if (ip->isLoopback()) facts += 'L';
  if (ip->isPrivate()) facts += 'P';
  if (ip->isSharedNAT()) facts += 'S';
  if (ip->isLinkLocalUnicast()) facts += 'l';
  if (ip->isMulticast()) facts += 'M';
  if (ip->isGlobalUnicast()) facts += 'G';
  if (ip->isPublic()) facts += 'I';
  if (ip->isUnspecified()) facts += 'U';
  EXPECT_EQ(facts, GetParam().facts) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    ::testing::Values(ClassCase{"8.8.8.8", "GI"}, ClassCase{"127.0.0.1", "L"}, ClassCase{"127.255.0.1", "L"},
                      ClassCase{"10.0.0.1", "PG"}, ClassCase{"172.16.0.1", "PG"}, ClassCase{"172.31.255.255", "PG"},
                      ClassCase{"172.32.0.1", "GI"}, ClassCase{"192.168.1.1", "PG"}, ClassCase{"100.64.0.1", "SG"},
                      ClassCase{"100.127.255.255", "SG"}, ClassCase{"100.128.0.1", "GI"}, ClassCase{"169.254.1.1", "l"},
                      ClassCase{"224.0.0.251", "M"}, ClassCase{"255.255.255.255", ""}, ClassCase{"0.0.0.0", "U"},
                      ClassCase{"0.1.2.3", "G"}, ClassCase{"192.0.2.1", "G"}, ClassCase{"198.51.100.7", "G"},
                      ClassCase{"203.0.113.9", "G"}, ClassCase{"198.18.0.1", "G"}, ClassCase{"198.20.0.1", "GI"},
                      ClassCase{"240.0.0.1", "G"}, ClassCase{"192.88.99.1", "G"}, ClassCase{"2606:4700::1111", "GI"},
                      ClassCase{"::1", "L"}, ClassCase{"::", "U"}, ClassCase{"fe80::1", "l"}, ClassCase{"ff02::1", "M"},
                      ClassCase{"fc00::1", "PG"}, ClassCase{"fd12::1", "PG"}, ClassCase{"2001:db8::1", "G"},
                      ClassCase{"2001::1", "G"}, ClassCase{"2001:200::1", "GI"}, ClassCase{"2002::1", "G"},
                      ClassCase{"3fff::1", "G"}, ClassCase{"3fff:1000::1", "GI"}, ClassCase{"4000::1", "G"},
                      ClassCase{"::ffff:8.8.8.8", "G"}),
    [](const auto& info) {
      std::string name = info.param.text;
      // GoogleTest accepts only letters, digits and underscores in names, so "::1" becomes "__1".
      // The cast keeps isalnum from getting a negative value.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Prefix, ContainsOnlyItsOwnFamily) {
  const Prefix shared{*IP::parse("100.64.0.0"), 10};
  EXPECT_TRUE(shared.contains(*IP::parse("100.100.1.1")));
  // The second byte of the base, 64, starts with bits 01; 100 does too, but 128 starts with 10.
  EXPECT_FALSE(shared.contains(*IP::parse("100.128.0.0")));
  EXPECT_FALSE(shared.contains(*IP::parse("::ffff:100.100.1.1")));
}

TEST(HostPort, SplitsAsGoDoes) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  for (const Case& c : {Case{"127.0.0.1:80", std::pair{"127.0.0.1", "80"}}, Case{"[::1]:443", std::pair{"::1", "443"}},
                        Case{"host:", std::pair{"host", ""}}, Case{"[fe80::1%eth0]:1", std::pair{"fe80::1%eth0", "1"}},
                        Case{"::1:80", std::nullopt}, Case{"noport", std::nullopt}, Case{"[::1]80", std::nullopt},
                        Case{"[::1:80", std::nullopt}, Case{"a]:80", std::nullopt}}) {
    const auto split = splitHostPort(c.text);
    ASSERT_EQ(split.has_value(), c.parts.has_value()) << c.text;
    if (split) {
      EXPECT_EQ(split->host, c.parts->first) << c.text;
      EXPECT_EQ(split->port, c.parts->second) << c.text;
    }
  }
  EXPECT_EQ(joinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(joinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(HostPort, PortIsDecimalDigitsUpTo65535) {
  EXPECT_EQ(parsePort("0"), 0);
  EXPECT_EQ(parsePort("443"), 443);
  EXPECT_EQ(parsePort("0443"), 443);
  EXPECT_EQ(parsePort("000443"), 443);
  EXPECT_EQ(parsePort("65535"), 65535);
  // 18446744073709551659 is 2^64 + 43, which would wrap to 43 in 64 bits; "0065536" shows that
  // leading zeros do not hide an excess.
  for (std::string_view bad : {"", "65536", "99999", "0065536", "18446744073709551659", "+1", "-1", "1 ", "0x10", "४४३"}) {
    EXPECT_FALSE(parsePort(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavlin::address
