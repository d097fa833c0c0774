// White space as the configuration checks understand it: the Unicode
// White_Space characters (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not UTF-8 (overlong forms and surrogates among them) are
// never white space.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/utf8.hpp"

namespace corvane::core {

inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without white space at either end.
inline std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char c = utf8_decode_at(s, begin);
    if (!is_unicode_space(c.code_point)) break;
    begin += c.length;
  }
  // From the front, remember where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    i += c.length;
    if (!is_unicode_space(c.code_point)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace corvane::core
