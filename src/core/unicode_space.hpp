// White space as the configuration checks understand it: the Unicode
// White_Space characters (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Header-only, so that the checks of other modules can share it.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::core {

inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `i` of UTF-8 text and gives its length in bytes;
// a byte that does not start a well-formed sequence is taken alone as
// U+FFFD (never white space).
inline char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (b < 0x80) {
    len = 1;
    return b;
  } else if (b >= 0xC2 && b < 0xE0) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b < 0xF0) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b < 0xF5) {
    n = 4;
    cp = b & 0x07;
  } else {
    len = 1;
    return 0xFFFD;
  }
  if (i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// `s` without white space at either end.
inline std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  // From the front, remember where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    char32_t c = decode_utf8_at(s, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace corvane::core
