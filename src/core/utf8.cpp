/*
 * Decodes UTF-8 one character at a time and builds validation, lossy conversion and the
 * control-character test on that decoder. Each of their loops advances by the length it returns,
 * which is at least 1 for malformed input too, so they always reach the end.
 */
#include "core/utf8.hpp"

#include "core/text.hpp"

namespace corvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

Utf8Char bad(std::size_t length, Utf8Status status) {
  return Utf8Char{kReplacement, length, status};
}

}  // namespace

// `i` must be less than s.size(): the first byte is read unchecked.
Utf8Char utf8_decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return Utf8Char{b, 1, Utf8Status::Valid};
  std::size_t need = 0;
  char32_t cp = 0;
  // The range of the second byte; the later ones are always 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fail like stray continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad(1, Utf8Status::Invalid);
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return bad(k, Utf8Status::Truncated);
    const auto c = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted: E2 82 41 gives length 2, and 41 is then decoded afresh as
    // 'A'.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return bad(k, Utf8Status::Invalid);
    // Each byte adds six bits: E2 82 AC goes through 2 and 130 to 8364, U+20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return Utf8Char{cp, need + 1, Utf8Status::Valid};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = utf8_decode_at(bytes, i);
    if (!c.valid()) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes, Utf8Replacement replacement) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = utf8_decode_at(bytes, i);
    if (c.valid()) {
      out.append(bytes.substr(i, c.length));
    } else if (replacement == Utf8Replacement::EachByte) {
      // A cut-off E2 82 becomes two replacements here but one in the branch below.
      for (std::size_t k = 0; k < c.length; ++k) out += kReplacementText;
    } else {
      out += kReplacementText;
    }
    i += c.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(bytes, Utf8Replacement::EachSubpart);
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    // A malformed sequence is tested as U+FFFD, the code point that bad gives it.
    if (is_control_code_point(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

}  // namespace corvane
