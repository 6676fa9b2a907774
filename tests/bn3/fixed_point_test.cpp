/*
 * Checks the text fixed_point gives for a double and a number of decimals: a table covers
 * rounding, carries, padding, signs and large values, and a second test expects
 * std::invalid_argument for input that has no such text.
 */
#include "bn3_shared/fixed_point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvel::bn3 {
namespace {

struct FixedCase {
  double value;
  int digits;
  const char* expected;
};

TEST(TextFixedPoint, NearestDecimalWithExactTiesToEven) {
  const FixedCase cases[] = {
      // exact binary ties: the even digit wins, in both directions
      {2.25, 1, "2.2"},
      {2.75, 1, "2.8"},
      {16.5, 0, "16"},
      {15.5, 0, "16"},
      {0.5, 0, "0"},
      {2.5, 0, "2"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {-2.25, 1, "-2.2"},
      // decimal "ties" that are not ties in binary follow the exact value
      {0.15, 1, "0.1"},  // 0.1499999...
      {0.35, 1, "0.3"},  // 0.3499999...
      {0.05, 1, "0.1"},  // 0.0500000...3
      {2.675, 2, "2.67"},
      // carries, padding, signs, magnitudes
      {0.99996, 4, "1.0000"},
      {0.84316, 4, "0.8432"},
      {3.0, 1, "3.0"},
      {0.0, 2, "0.00"},
      {1e-7, 2, "0.00"},
      {-0.001, 2, "-0.00"},
      {1e22, 0, "10000000000000000000000"},
      {7.297, 1, "7.3"},
  };
  // A mismatch doesn't stop the loop, so every row is tried, and the streamed value and digit
  // count tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(fixed_point(c.value, c.digits), c.expected) << c.value << " with " << c.digits;
}

TEST(TextFixedPoint, RejectsValuesWithoutAForm) {
  EXPECT_THROW(fixed_point(std::numeric_limits<double>::quiet_NaN(), 1), std::invalid_argument);
  EXPECT_THROW(fixed_point(std::numeric_limits<double>::infinity(), 1), std::invalid_argument);
  EXPECT_THROW(fixed_point(-std::numeric_limits<double>::infinity(), 0), std::invalid_argument);
  // The value is fine here and only the digit count is refused; zero digits are valid, as 16.5
  // giving "16" shows.
  EXPECT_THROW(fixed_point(1.0, -1), std::invalid_argument);
}

}  // namespace
}  // namespace korvel::bn3
