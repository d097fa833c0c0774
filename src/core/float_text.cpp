/*
 * Renders floating-point numbers from one shared decomposition: digits_of() splits a value into
 * sign, digits and point position, and plain() or exponent() joins them again. The display, debug
 * and JSON forms differ in their non-finite texts and in when they choose an exponent. All three
 * settle non-finite values before they call digits_of().
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvane {

namespace {

template <class F>
ShortestDigits digits_of(F x) {
  ShortestDigits out;
  out.negative = std::signbit(x);
  // Zero is settled here with its sign kept, so -0.0 displays as "-0".
  if (x == 0) {
    out.digits.push_back('0');
    out.point = 1;
    return out;
  }
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same F; widening
  // 6.3f to double first would give a longer text.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.digits.push_back(c);
  }
  // 16 is written as 1.6e+01, so the digits are "16", the exponent 1 and the point 2.
  out.point = exp10 + 1;
  return out;
}

std::string plain(const ShortestDigits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    // For 0.05 (digits "5", point -1) this adds one zero between "0." and the 5.
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (keep_point_zero) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += ".";
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string exponent(const ShortestDigits& d, ExponentSign sign = ExponentSign::minus_only) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += ".";
    out += d.digits.substr(1);
  }
  out += "e";
  const int lead = d.point - 1;
  if (sign == ExponentSign::always && lead >= 0) out += '+';
  out += std::to_string(lead);
  return out;
}

template <class F>
std::string non_finite(F x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

template <class F>
std::string display_impl(F x) {
  if (!std::isfinite(x)) return non_finite(x);
  return plain(digits_of(x), false);
}

template <class F>
std::string debug_impl(F x) {
  if (!std::isfinite(x)) return non_finite(x);
  auto d = digits_of(x);
  F a = std::fabs(x);
  // Zero is excluded because it lies below the lower bound and would come out as "0e0".
  if (a != 0 && (a < F(1e-4) || a >= F(1e16))) return exponent(d);
  return plain(d, true);
}

template <class F>
std::string json_impl(F x) {
  if (!std::isfinite(x)) return "null";
  return float_number_form(digits_of(x), -5, 15, ExponentSign::minus_only);
}

}  // namespace

std::string float_number_form(const ShortestDigits& d, int lead_min, int lead_max, ExponentSign sign) {
  const int lead = d.point - 1;  // decimal exponent of the leading digit
  // Zero is matched by its digits, so it stays plain even for a range that leaves out exponent 0.
  if (d.digits == "0" || (lead >= lead_min && lead <= lead_max)) return plain(d, true);
  return exponent(d, sign);
}

ShortestDigits shortest_digits(double x) { return digits_of(x); }
ShortestDigits shortest_digits(float x) { return digits_of(x); }
std::string float_display(double x) { return display_impl(x); }
std::string float_display(float x) { return display_impl(x); }
std::string float_debug(double x) { return debug_impl(x); }
std::string float_debug(float x) { return debug_impl(x); }
std::string float_json(double x) { return json_impl(x); }
std::string float_json(float x) { return json_impl(x); }

}  // namespace corvane
