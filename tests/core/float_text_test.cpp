/*
 * Checks how floating-point numbers turn into text for display, for debugging and for JSON, and
 * how shortest digits are laid out under given bounds. shortest_digits splits a value into digits
 * and a point position, and float_number_form then picks plain or exponent notation from them.
 * Expected texts are compared character by character, since the sign of zero or a missing ".0"
 * would not show in a numeric comparison.
 */
#include "core/float_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(FloatTextTest, FormsOfDoubles) {
  struct Case {
    double x;
    const char* display;
    const char* debug;
    const char* json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {16.0, "16", "16.0", "16.0"},
      {6.5, "6.5", "6.5", "6.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {-2.25, "-2.25", "-2.25", "-2.25"},
      {1e-7, "0.0000001", "1e-7", "1e-7"},
      {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16", "1e16"},
      {2.5e20, "250000000000000000000", "2.5e20", "2.5e20"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {inf, "inf", "inf", "null"},
      {-inf, "-inf", "-inf", "null"},
      {std::nan(""), "NaN", "NaN", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_display(c.x), c.display) << c.x;
    EXPECT_EQ(float_debug(c.x), c.debug) << c.x;
    EXPECT_EQ(float_json(c.x), c.json) << c.x;
  }
}

// The float overload must look for the shortest digits that identify the float, not the double it
// widens to.
TEST(FloatTextTest, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(float_debug(6.3f), "6.3");
  EXPECT_EQ(float_debug(0.2f), "0.2");
  EXPECT_EQ(float_display(16.0f), "16");
  EXPECT_EQ(float_json(0.2f), "0.2");
  // Widened to double the same value needs many more digits.
  EXPECT_EQ(float_json(static_cast<double>(0.2f)), "0.20000000298023224");
  auto d = shortest_digits(1e-7f);
  EXPECT_EQ(d.digits, "1");
  // The point counts from before the first digit: 0.1 times 10 to the power -6 is 1e-7.
  EXPECT_EQ(d.point, -6);
}

// Both bounds are inclusive and refer to the power of ten of the leading digit. With -5 and 15,
// 1e-5 and 1e15 stay plain while 1.5e-6 and 1e16 get an exponent.
TEST(FloatTextTest, NumberFormKeepsPlainInsideTheBoundsAndSignsExponentsOnRequest) {
  struct Case {
    double x;
    int lead_min, lead_max;
    const char* minus_only;
    const char* always;
  };
  const Case cases[] = {
      {0.0, -5, 15, "0.0", "0.0"},
      {-0.0, -5, 15, "-0.0", "-0.0"},
      {16.0, -5, 15, "16.0", "16.0"},
      {-2.25, -5, 15, "-2.25", "-2.25"},
      {1e-5, -5, 15, "0.00001", "0.00001"},
      {1.5e-6, -5, 15, "1.5e-6", "1.5e-6"},
      {1e15, -5, 15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, -5, 15, "1e16", "1e+16"},
      {-2.5e20, -5, 15, "-2.5e20", "-2.5e+20"},
      {1e-6, -6, 12, "0.000001", "0.000001"},
      {1e-7, -6, 12, "1e-7", "1e-7"},
      {1e13, -6, 12, "1e13", "1e+13"},
  };
  for (const auto& c : cases) {
    const auto d = shortest_digits(c.x);
    EXPECT_EQ(float_number_form(d, c.lead_min, c.lead_max, ExponentSign::minus_only), c.minus_only) << c.x;
    // The sign option adds a plus to positive exponents; plain numbers and negative exponents read
    // the same either way.
    EXPECT_EQ(float_number_form(d, c.lead_min, c.lead_max, ExponentSign::always), c.always) << c.x;
  }
}

}  // namespace
}  // namespace corvane
