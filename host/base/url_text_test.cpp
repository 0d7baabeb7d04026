/*
 * Checks that malformed escapes are refused and that encoding and decoding undo each other.
 */
#include "base/url_text.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

TEST(UrlText, DecodesValidEscapesOnly) {
  EXPECT_EQ(percentDecode("a%2Fb%c3%A9"), "a/b\xc3\xa9");
  EXPECT_EQ(percentDecode("plain"), "plain");
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

TEST(UrlText, EncodesAllButTheKeptSet) {
  EXPECT_EQ(percentEncode("a b/ü~", isUnreserved), "a%20b%2F%C3%BC~");
  // The literal "%" has to become "%25", or decoding the result would fail.
  EXPECT_EQ(percentDecode(percentEncode("\x01\xff%", isUnreserved)), "\x01\xff%");
}

}  // namespace
}  // namespace tavlin
