// The one UTF-8 decoder. It is strict (no overlong forms, no surrogates,
// nothing above U+10FFFF) and gives, for each position, either a code point
// or the maximal subpart of a sequence that cannot be completed, so that a
// caller can refuse, replace, escape or skip bad bytes as its format needs:
//
//   for (std::size_t i = 0; i < s.size();) {
//     const Utf8Char c = utf8_decode_at(s, i);
//     if (!c.valid()) ...           // refuse, or count c.length bad bytes
//     i += c.length;
//   }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

enum class Utf8Status : unsigned char {
  Valid,
  Invalid,    // a byte that cannot start or continue the sequence
  Truncated,  // the text ends inside an otherwise well-formed sequence
};

struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD unless valid
  // The bytes taken: the whole sequence when valid; otherwise the maximal
  // subpart (the bytes that could still have begun a valid sequence), at
  // least one.
  std::size_t length = 1;
  Utf8Status status = Utf8Status::Valid;

  bool valid() const { return status == Utf8Status::Valid; }
};

// The character that starts at byte `i` of `s` (`i` < `s.size()`).
Utf8Char utf8_decode_at(std::string_view s, std::size_t i);

// is_valid_utf8 and utf8_lossy (one U+FFFD per maximal invalid subpart) are
// declared with the other text helpers in core/text.hpp.

// How a lossy conversion replaces bytes that are not UTF-8.
enum class Utf8Replacement : unsigned char {
  EachSubpart,  // one U+FFFD per maximal invalid subpart, as utf8_lossy(bytes)
  EachByte,     // one U+FFFD per invalid byte
};
// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes, Utf8Replacement replacement);

// A control character (general category Cc): U+0000..U+001F, U+007F..U+009F.
constexpr bool is_control_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
// True when `text` holds a control character; bytes that are not UTF-8 are
// none.
bool has_control_character(std::string_view text);

}  // namespace corvane
