/*
 * Pins how UTF-8 is decoded, checked, repaired and searched for control characters, mainly at the
 * edges of the permitted byte ranges. Decoding yields a code point, a length and a status, and the
 * length for bad input tells how many bytes belong to one error. The lossy conversion is tested
 * against the same idea of an error, with one replacement per subpart or per byte. Failure
 * messages go through debug_quoted so that control bytes stay readable.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8DecodeTest, FirstCharacterOfEachForm) {
  struct Row {
    std::string_view in;
    char32_t code_point;
    std::size_t length;
    Utf8Status status;
  };
  constexpr auto V = Utf8Status::Valid, I = Utf8Status::Invalid, T = Utf8Status::Truncated;
  // Bad input yields U+FFFD with the bytes to skip. In E2 C2 A2 the second byte cannot continue
  // the first, so the length is 1 and C2 A2 remains to be decoded as its own character. Truncated
  // differs from Invalid in that more bytes could still complete the character.
  const Row rows[] = {
      {std::string_view("\0", 1), 0, 1, V},
      {"A", 'A', 1, V},
      {"\x7F", 0x7F, 1, V},
      {"\xC2\x80", 0x80, 2, V},
      {"\xDF\xBF", 0x7FF, 2, V},
      {"\xE0\xA0\x80", 0x800, 3, V},
      {"\xED\x9F\xBF", 0xD7FF, 3, V},
      {"\xEE\x80\x80", 0xE000, 3, V},
      {"\xEF\xBF\xBF", 0xFFFF, 3, V},
      {"\xF0\x90\x80\x80", 0x10000, 4, V},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, V},
      // overlong forms
      {"\xC0\x80", 0xFFFD, 1, I},
      {"\xC1\xBF", 0xFFFD, 1, I},
      {"\xE0\x9F\xBF", 0xFFFD, 1, I},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, I},
      // surrogates
      {"\xED\xA0\x80", 0xFFFD, 1, I},
      {"\xED\xBF\xBF", 0xFFFD, 1, I},
      // above U+10FFFF, and leads that never start a sequence
      {"\xF4\x90\x80\x80", 0xFFFD, 1, I},
      {"\xF5\x80\x80\x80", 0xFFFD, 1, I},
      {"\xFF", 0xFFFD, 1, I},
      // a lone continuation byte
      {"\x80", 0xFFFD, 1, I},
      // a bad later byte: the maximal subpart before it
      {"\xE2\x82x", 0xFFFD, 2, I},
      {"\xF0\x9F\x98x", 0xFFFD, 3, I},
      {"\xE2\xC2\xA2", 0xFFFD, 1, I},
      // cut at the end of the text
      {"\xC3", 0xFFFD, 1, T},
      {"\xE2\x82", 0xFFFD, 2, T},
      {"\xF0\x9F\x98", 0xFFFD, 3, T},
  };
  for (const auto& row : rows) {
    const Utf8Char c = utf8_decode_at(row.in, 0);
    EXPECT_EQ(c.code_point, row.code_point) << debug_quoted(row.in);
    EXPECT_EQ(c.length, row.length) << debug_quoted(row.in);
    EXPECT_EQ(c.status, row.status) << debug_quoted(row.in);
    // Decoding covers just the first character, so the whole text is valid only when that
    // character is valid and fills it.
    EXPECT_EQ(is_valid_utf8(row.in), row.status == Utf8Status::Valid && row.length == row.in.size())
        << debug_quoted(row.in);
  }
  EXPECT_EQ(utf8_decode_at("a\xC3\xA4", 1).code_point, U'ä');
}

TEST(Utf8LossyTest, ReplacesEachSubpartOrEachByte) {
  struct Row {
    std::string_view in;
    std::string each_subpart;
    std::string each_byte;
  };
  const std::string r(kFffd);
  // E2 82 is one unfinished character, hence one replacement or two by bytes. ED A0 80 gives three
  // either way, because A0 may not follow ED and each byte is an error of its own.
  const Row rows[] = {
      {"", "", ""},
      {"Zürich €", "Zürich €", "Zürich €"},
      {"a\xFFz", "a" + r + "z", "a" + r + "z"},
      {"\xE2\x82x", r + "x", r + r + "x"},
      {"x\xF0\x9F\x98", "x" + r, "x" + r + r + r},
      {"\xED\xA0\x80", r + r + r, r + r + r},
      {"\xC0\xAF", r + r, r + r},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf8_lossy(row.in), row.each_subpart) << debug_quoted(row.in);
    EXPECT_EQ(utf8_lossy(row.in, Utf8Replacement::EachByte), row.each_byte) << debug_quoted(row.in);
  }
}

TEST(Utf8ControlTest, FindsC0DelAndC1ButNotBadBytes) {
  struct Row {
    std::string_view in;
    bool control;
  };
  // C1 controls take two bytes, C2 80 to C2 9F, so a search for single bytes from 80 to 9F would
  // wrongly report the continuation bytes of ordinary letters.
  const Row rows[] = {
      {"", false},
      {"Box 1 ü", false},
      {"a\tb", true},
      {"a\x7F", true},
      {"\xC2\x85", true},       // U+0085
      {"\xC2\x9F", true},       // U+009F
      {"\xC2\xA0", false},      // U+00A0
      {"\xE0\x82\x80", false},  // an overlong U+0080 is no character
      {"\x85", false},          // nor is a lone continuation byte
  };
  for (const auto& row : rows) EXPECT_EQ(has_control_character(row.in), row.control) << debug_quoted(row.in);
}

}  // namespace
}  // namespace corvane
