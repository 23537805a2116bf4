// Failures travel up unchanged through the propagation macros.
#include "platform/result.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Result;

// A small digit parser feeds both propagation macros, one binding the value and one dropping it,
// and the test compares the message that arrives at the far end.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return platform::fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  KO2VR_TRY(x, parse_digit(a));
  KO2VR_TRY(y, parse_digit(b));
  return x + y;
}

Result<void> check_digit(char c) {
  KO2VR_CHECK(parse_digit(c));
  return {};
}

TEST(Result, PropagatesFirstFailureUnchanged) {
  EXPECT_EQ(*sum_two('3', '4'), 7);
  // The first operand parses, so the failure starts at the second and leaves sum_two before the
  // addition.
  auto r = sum_two('3', 'x');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "not a digit: x");
  EXPECT_TRUE(check_digit('1').ok());
  EXPECT_EQ(check_digit('q').error(), "not a digit: q");
}

}  // namespace
