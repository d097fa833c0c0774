/*
 * Gives the text of a plain YAML scalar its type by trying the forms in a fixed order: null,
 * boolean, prefixed octal or hexadecimal, decimal integer, float, and last string. The shape of
 * the characters decides the type, and std::from_chars then converts only what has matched. No
 * input is an error: an integer too large for 64 bits is held as a double, and text that fits no
 * form stays a string. The functions keep no state between calls.
 */
#include "config/io/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::config {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// False for an empty text, so a lone "-" or "+", whose digits are empty, does not count as an
// integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool matches_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    // Digits are needed on at least one side of the point: "5." and ".5" match, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up: "1.2.3" stops at the second point and so stays a string.
  return i == s.size();
}

// Decimal exponent of the leading non-zero digit of a matched float literal
// (the value lies in [10^e, 10^(e+1))); false when every digit is zero.
bool leading_exponent(std::string_view s, long long& e) {
  std::size_t i = 0;
  if (s[i] == '-' || s[i] == '+') ++i;
  long long int_digits = 0;
  long long first_nonzero = -1;  // position among all mantissa digits
  long long pos = 0;
  for (; i < s.size() && is_digit(s[i]); ++i, ++pos, ++int_digits) {
    if (first_nonzero < 0 && s[i] != '0') first_nonzero = pos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && is_digit(s[i]); ++i, ++pos) {
      if (first_nonzero < 0 && s[i] != '0') first_nonzero = pos;
    }
  }
  if (first_nonzero < 0) return false;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (s[i] == '-' || s[i] == '+') neg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // Stops growing at seven digits, so a very long exponent cannot overflow; the sign of the
      // result is all the caller needs.
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // For "0.00123e5" there is 1 integer digit and the first non-zero digit is at position 3, so e =
  // 1 - 1 - 3 + 5 = 2, and the value is indeed 1.23e2.
  e = int_digits - 1 - first_nonzero + exp;
  return true;
}

}  // namespace

bool parse_core_float(std::string_view text, double& out) {
  if (!matches_float(text)) return false;
  bool negative = text.front() == '-';
  // std::from_chars accepts no leading "+", so the sign is cut off here and a minus is put back at
  // the end.
  std::string_view body = (text.front() == '+' || text.front() == '-') ? text.substr(1) : text;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The same error code stands for too large and too small, and `v` is left unset by it. The
  // leading exponent tells them apart: "1e400" becomes infinity, "1e-400" becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    long long e = 0;
    if (leading_exponent(text, e) && e > 0) {
      v = std::numeric_limits<double>::infinity();
    } else {
      v = 0.0;
    }
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

ResolvedScalar resolve_plain_scalar(std::string_view s) {
  ResolvedScalar r;
  // Must come first: the empty text ends here, so the reads of s[0] further down have a character
  // to look at.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.kind = ScalarKind::Null;
    return r;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    r.kind = ScalarKind::Bool;
    r.value = true;
    return r;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    r.kind = ScalarKind::Bool;
    r.value = false;
    return r;
  }

  // Octal and hexadecimal integers (no sign).
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    bool hex = s[1] == 'x';
    std::string_view digits = s.substr(2);
    if (hex ? all_of(digits, is_hex) : all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
      r.kind = ScalarKind::Int;
      std::uint64_t u = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, hex ? 16 : 8);
      if (res.ec == std::errc()) {
        r.value = u;
      } else {
        double d = 0;
        for (char c : digits) {
          // Setting bit 0x20 turns an upper-case letter into lower case, so "F" and "f" both give
          // 5 + 10 = 15.
          int v = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
          d = d * (hex ? 16 : 8) + v;
        }
        r.value = d;
      }
      return r;
    }
  }

  // Decimal integers.
  {
    bool negative = !s.empty() && s[0] == '-';
    std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (all_of(digits, is_digit)) {
      r.kind = ScalarKind::Int;
      std::uint64_t u = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, 10);
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // A negative number may reach 2^63 in magnitude, one more than a positive int64.
      // "-9223372036854775809" is past that and becomes a double, though its kind stays Int.
      if (res.ec == std::errc() && (!negative || u <= kMinMagnitude)) {
        if (!negative || u == 0) {
          r.value = u;
        } else if (u == kMinMagnitude) {
          // Handled apart because 2^63 does not fit an int64 before it is negated.
          r.value = std::numeric_limits<std::int64_t>::min();
        } else {
          r.value = -static_cast<std::int64_t>(u);
        }
      } else {
        double d = 0;
        parse_core_float(s, d);
        r.value = d;
      }
      return r;
    }
  }

  // Floats.
  {
    std::string_view body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    // Infinity may carry a sign, not-a-number may not: "-.inf" is a float, "+.nan" a string.
    if (body == ".inf" || body == ".Inf" || body == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
      r.kind = ScalarKind::Float;
      r.finite = false;
      return r;
    }
    double d = 0;
    if (parse_core_float(s, d)) {
      r.kind = ScalarKind::Float;
      if (std::isfinite(d)) {
        r.value = d;
      } else {
        // A literal that overflows, such as "1e400", ends like ".inf": kind Float, `finite` false
        // and no value set.
        r.finite = false;
      }
      return r;
    }
  }

  r.kind = ScalarKind::String;
  r.value = std::string(s);
  return r;
}

}  // namespace corvane::config
