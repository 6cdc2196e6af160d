/*
 * Checks that wrapping an error puts a prefix before its text while it can still be recognised as
 * the error inside, and that a Result built from an Error counts as a failure.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace orv {
namespace {

const Error errSentinel = Error::make("sentinel happened");

TEST(ErrorTest, WrapKeepsMessageAndIdentity) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "<nil>");

  const Error once = Error::wrap("download", errSentinel);
  const Error twice = Error::wrap("update", once);
  EXPECT_EQ(twice.message(), "update: download: sentinel happened");
  EXPECT_TRUE(twice.is(errSentinel));
  EXPECT_TRUE(twice.is(once));
  // The match runs from a wrapper inward to its causes, so the inner error does not match the one
  // wrapped around it.
  EXPECT_FALSE(once.is(twice));
  // Same text, different identity.
  EXPECT_FALSE(Error::make("sentinel happened").is(errSentinel));
  EXPECT_EQ(twice.cause().message(), once.message());
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::make("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // An empty error never makes a successful-looking failure.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace orv
