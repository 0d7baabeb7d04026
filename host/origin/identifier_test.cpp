/*
 * Pins down which names the origin takes as its public identity and the form they are reduced to.
 * A table of names and verdicts drives one parameterised check, so a new rule usually needs just a
 * new row, while separate tests cover normalising and the length limit. The table hands its names
 * to validIdentifier as written, without normalizeName, which is why an upper-case name is
 * expected to fail.
 */
#include "origin/identifier.h"

#include <gtest/gtest.h>

namespace tavlin::origin {
namespace {

TEST(Identifier, NormalisesTrailingDotAndCase) {
  EXPECT_EQ(normalizeName("Music.Example.COM."), "music.example.com");
  // One dot goes per call: "a.b.." still ends in a dot afterwards.
  EXPECT_EQ(normalizeName("a.b.."), "a.b.");
}

// The name is a std::string, not a C string, so that a row can hold a NUL with bytes counted
// behind it.
struct NameCase {
  std::string name;
  bool valid;
};

class ValidIdentifier : public testing::TestWithParam<NameCase> {};

TEST_P(ValidIdentifier, Decides) { EXPECT_EQ(validIdentifier(GetParam().name), GetParam().valid) << GetParam().name; }

// The long row with the inserted dot is 252 bytes, within the 253 limit, so it is its 241-byte
// second label that must get it refused.
INSTANTIATE_TEST_SUITE_P(
    Names, ValidIdentifier,
    testing::Values(
        NameCase{"8.8.8.8", true}, NameCase{"2606:4700::1111", true}, NameCase{"music.example.com", true},
        NameCase{"a-b.example.co", true}, NameCase{"xn--bcher-kva.example", true},
        // private, shared, mapped, link-local, documentation and other reserved space
        NameCase{"192.168.1.10", false}, NameCase{"10.0.0.1", false}, NameCase{"172.16.5.4", false},
        NameCase{"100.64.0.1", false}, NameCase{"::ffff:8.8.8.8", false}, NameCase{"fe80::1", false},
        NameCase{"fe80::1%eth0", false}, NameCase{"2001:db8::1", false}, NameCase{"fc00::1", false},
        NameCase{"127.0.0.1", false}, NameCase{"0.0.0.0", false}, NameCase{"255.255.255.255", false},
        NameCase{"224.0.0.1", false}, NameCase{"169.254.1.1", false}, NameCase{"192.0.2.1", false},
        NameCase{"198.51.100.7", false}, NameCase{"203.0.113.9", false}, NameCase{"198.18.0.1", false},
        NameCase{"240.0.0.1", false}, NameCase{"2002::1", false}, NameCase{"3fff::1", false}, NameCase{"::1", false},
        NameCase{"4000::1", false},
        // names that only resolve privately, and malformed names
        NameCase{"music.local", false}, NameCase{"nas.home.arpa", false}, NameCase{"localhost", false},
        NameCase{"box.internal", false}, NameCase{"pc.ts.net", false}, NameCase{"my_host.example.com", false},
        NameCase{"-a.example.com", false}, NameCase{"a-.example.com", false}, NameCase{"music.example.123", false},
        NameCase{"nodot", false}, NameCase{"Upper.example.com", false}, NameCase{"a..example.com", false},
        NameCase{"caf\xc3\xa9.example.com", false}, NameCase{std::string(63, 'a') + ".com", true},
        NameCase{std::string(64, 'a') + ".com", false}, NameCase{std::string(250, 'a').insert(10, ".") + "x", false},
        NameCase{"1.2.3", false}, NameCase{"010.1.1.1", false},
        // an address with anything behind a NUL is not that address
        NameCase{std::string("8.8.8.8\0x", 9), false}, NameCase{std::string("2606:4700::1111\0", 16), false}));

TEST(Identifier, NameLengthLimitIs253) {
  // The loop overshoots to 260 bytes; cutting to 251 leaves 25 whole chunks and an "a", so the
  // last label becomes "aom".
  std::string name;
  while (name.size() < 253) name += "abcdefghi.";
  name.resize(251);
  name += "om";  // 253 bytes ending in a letter label
  ASSERT_EQ(name.size(), 253u);
  if (name[name.size() - 3] == '.') GTEST_SKIP();
  EXPECT_TRUE(validIdentifier(name));
  // One more letter makes 254 bytes and the harmless label "aomm", so length alone decides.
  EXPECT_FALSE(validIdentifier(name + "m"));
}

}  // namespace
}  // namespace tavlin::origin
