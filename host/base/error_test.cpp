/*
 * Pins the contract of the error chain: success is the empty error, and matching goes by identity
 * through each level of wrapping. The cases build small chains with the factories and query them
 * with is and as.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

class PortError final : public ErrorValue {
 public:
  explicit PortError(int port) : port(port) {}
  std::string message() const override { return "port " + std::to_string(port); }
  int port;
};

TEST(Error, EmptyIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(is(none, newError("x")));
}

// newError allocates a value per call, so two sentinels with one text must stay apart.
TEST(Error, SentinelsCompareByIdentityNotText) {
  const Error a = newError("same");
  const Error b = newError("same");
  EXPECT_TRUE(is(a, a));
  EXPECT_FALSE(is(a, b));
}

TEST(Error, WrapKeepsCauseFindableAndFormatsText) {
  const Error cause = newError("disk full");
  const Error wrapped = wrapf("cannot save: %w", cause);
  EXPECT_EQ(wrapped.message(), "cannot save: disk full");
  EXPECT_TRUE(is(wrapped, cause));
  const Error outer = wrapf("outer (%w)", wrapped);
  EXPECT_EQ(outer.message(), "outer (cannot save: disk full)");
  EXPECT_TRUE(is(outer, cause));
}

TEST(Error, WrapWithoutVerbHidesTextButKeepsChain) {
  const Error cause = newError("detail");
  const Error wrapped = wrapf("fixed text", cause);
  EXPECT_EQ(wrapped.message(), "fixed text");
  EXPECT_TRUE(is(wrapped, cause));
}

TEST(Error, AsFindsTypedPayloadDeepInChain) {
  const Error typed = makeError<PortError>(443);
  // Two wraps put the typed value at the third link, so the search has to descend through causes()
  // twice.
  const Error chain = wrapf("a: %w", wrapf("b: %w", typed));
  const PortError* found = as<PortError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, 443);
  EXPECT_EQ(as<PortError>(newError("plain")), nullptr);
}

TEST(Error, JoinSkipsSuccessAndKeepsEveryCause) {
  const Error a = newError("first");
  const Error b = newError("second");
  EXPECT_FALSE(join({Error(), Error()}));
  // Equality is identity here: a lone error has to come back as it was, not inside a new joined
  // one.
  EXPECT_TRUE(join({Error(), a}) == a);
  const Error both = join({a, Error(), b});
  EXPECT_EQ(both.message(), "first\nsecond");
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
}

}  // namespace
}  // namespace tavlin
