// Text forms of floating-point numbers, all built on the shortest decimal
// digits that read back to the same value (of the given width):
//
//   value     display    debug    json (ryu)
//   16.0      "16"       "16.0"   "16.0"
//   6.5       "6.5"      "6.5"    "6.5"
//   1e-7      "0.0000001" "1e-7"  "1e-7"
//   1e16      "10000000000000000" "1e16" "1e16"
//
// display: never an exponent, no ".0" on whole numbers (messages).
// debug:   plain with at least one fraction digit for 1e-4 <= |x| < 1e16,
//          else exponent form (structured log fields).
// json:    plain for decimal exponents -5..15 of the leading digit (whole
//          numbers keep ".0"), else exponent form.
// Non-finite values: "NaN", "inf", "-inf" (display and debug); json gives
// "null". The float overloads use single-precision digits (6.3f is "6.3");
// widen explicitly where a format wants the exact double value.
#pragma once

#include <string>

namespace corvane {

// The shortest digits of |x| and where the decimal point goes: the value is
// 0.d1d2d3... times 10^point (so 16 has digits "16", point 2; 0.05 has
// digits "5", point -1). Zero has digits "0" and point 1.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDigits shortest_digits(double x);
ShortestDigits shortest_digits(float x);

// The number form of configuration and revision texts: plain (whole
// numbers keep ".0") while the decimal exponent of the leading digit is in
// lead_min..lead_max, else exponent form, whose positive exponents carry a
// "+" with `ExponentSign::always` ("1e+16") and none with `minus_only`
// ("1e16"). Zero is "0.0" ("-0.0").
enum class ExponentSign { minus_only, always };
std::string float_number_form(const ShortestDigits& d, int lead_min, int lead_max, ExponentSign sign);

std::string float_display(double x);
std::string float_display(float x);
std::string float_debug(double x);
std::string float_debug(float x);
std::string float_json(double x);
std::string float_json(float x);

}  // namespace corvane
