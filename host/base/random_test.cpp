/*
 * Checks the random source and the encodings through round trips, known digests and inputs that
 * must be refused.
 */
#include "base/random.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

TEST(Random, BytesAreFreshEachTime) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Random, TokenOf32BytesIs43UrlSafeCharacters) {
  // Three 0xfb bytes split into the six-bit values 62, 63, 47 and 59, "+/v7" in the standard
  // alphabet, so both replaced characters occur.
  const std::string token = base64UrlEncode(std::string(32, '\xfb'));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base64UrlDecode(token).value(), std::string(32, '\xfb'));
}

TEST(Random, Base64RoundTripsEveryLength) {
  // Lengths 0 to 9 cover each remainder modulo 3, and with it zero, one and two stripped padding
  // characters.
  for (size_t n = 0; n < 10; ++n) {
    const std::string bytes(n, static_cast<char>(0xa0 + n));
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)).value(), bytes) << n;
  }
}

TEST(Random, Base64RefusesForeignAlphabetAndPadding) {
  // "a" and "abcde" fail by length alone; the others hold a character outside the alphabet.
  for (const char* bad : {"ab+c", "ab/c", "abc=", "a", "ab c", "abcde"}) {
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
  }
}

TEST(Random, HexAndSha256) {
  EXPECT_EQ(hexLower("\x01\xab"), "01ab");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.finishHex(), sha256Hex("abc"));
  EXPECT_EQ(streamed.finishHex(), sha256Hex(""));  // starts afresh
}

}  // namespace
}  // namespace tavlin
