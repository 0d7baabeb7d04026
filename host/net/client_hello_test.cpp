/*
 * Feeds hand-built extension bytes to both parsers, well-formed ones and variants with a wrong
 * length, and checks which are refused.
 */
#include "net/client_hello.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlin::net {
namespace {

TEST(ClientHello, ServerNameAndAlpnAreReadWithinTheirBytes) {
  // The explicit size keeps the NUL bytes. The list length 14 is the 16 bytes less its own two;
  // the entry has type 0 and length 11.
  const std::string sni = std::string("\x00\x0e\x00\x00\x0b" "example.com", 16);
  EXPECT_EQ(parseServerName(sni), "example.com");
  EXPECT_FALSE(parseServerName(sni.substr(0, 15)));                                 // cut
  EXPECT_FALSE(parseServerName(std::string("\x00\x0e\x00\x00\x0c" "example.com", 16)));  // name runs past
  EXPECT_FALSE(parseServerName(std::string("\x00\x03\x00\x00\x00", 5)));            // empty name
  EXPECT_FALSE(parseServerName(""));
  const std::string alpn = std::string("\x00\x0c\x02h2\x08http/1.1", 14);
  EXPECT_EQ(parseAlpn(alpn), (std::vector<std::string_view>{"h2", "http/1.1"}));
  EXPECT_FALSE(parseAlpn(std::string("\x00\x0c\x02h2\x09http/1.1", 14)));  // runs past
  EXPECT_FALSE(parseAlpn(std::string("\x00\x01\x00", 3)));                  // an empty name
  std::string many = "xx";
  for (int i = 0; i < 40; ++i) many += std::string("\x01") + char('a' + i % 26);
  // 40 names of two bytes each give a list length of 80.
  many[0] = 0;
  many[1] = 80;
  EXPECT_FALSE(parseAlpn(many));  // more names than any real client sends
  EXPECT_TRUE(parseAlpn(many, 40));
}

}  // namespace
}  // namespace tavlin::net
