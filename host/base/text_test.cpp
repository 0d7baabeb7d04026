/*
 * Checks trimming, lenient decoding and strict validation, with emphasis on broken UTF-8, which
 * trimming must keep, nextCodePoint must replace and validUtf8 must refuse.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  admin\t\n", "admin"},
      {"\xe3\x80\x80관리자\xc2\xa0", "관리자"},      // ideographic space, no-break space
      {"\xe2\x80\xa8name\xc2\x85", "name"},          // line separator, next line
      {"in side", "in side"},
      {" \v\f\r ", ""},
      {"", ""},
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},      // zero-width space is no white space
      {" \xff ", "\xff"},                            // a broken byte is kept as text
      {"\xe3\x80", "\xe3\x80"},                      // a cut sequence too
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

TEST(Text, CodePointsOfValidAndBrokenText) {
  // Characters of one, two, three and four bytes, then a stray continuation byte; the final "z"
  // shows that decoding picks up again right after it.
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\x80z";
  std::u32string points;
  for (size_t at = 0; at < text.size();) points.push_back(nextCodePoint(text, at));
  EXPECT_EQ(points, (std::u32string{U'a', U'é', U'€', U'🎵', 0xfffd, U'z'}));
}

TEST(Text, ValidUtf8IsStrict) {
  // The last entry is U+FFFD itself, which is valid text even though nextCodePoint returns the
  // same value for broken input.
  for (std::string_view good : {"", "plain", "\xc3\xa9", "\xec\x9d\x8c\xec\x95\x85", "\xf0\x9f\x8e\xb5", "\xef\xbf\xbd"}) {
    EXPECT_TRUE(validUtf8(good)) << ::testing::PrintToString(std::string(good));
  }
  // In order: an impossible lead byte, a stray continuation, a cut sequence, "/" overlong in two
  // and in three bytes, the surrogate U+D800, U+110000, a five-byte form and a cut three-byte
  // sequence.
  for (std::string_view bad : {"\xff", "a\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xf8\x88\x80\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(validUtf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace tavlin
