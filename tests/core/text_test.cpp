/*
 * Checks the text helpers that quote, escape, trim and compare strings, mostly through tables of
 * input and expected output. The debug and JSON forms share one escaping routine that takes the
 * escape rule as an argument, so the same bytes are expected in a string and in a format buffer.
 * Trimming and case folding are tested with bytes just outside their sets, since they must leave
 * non-ASCII text untouched.
 */
#include "core/text.hpp"
#include "core/ascii_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(DebugQuotedTest, EscapesLikeADebugForm) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"Zürich", "\"Zürich\""},
  };
  for (const auto& row : rows) EXPECT_EQ(debug_quoted(row.in), row.out) << row.out;
}

TEST(AppendJsonStringTest, EscapesOnlyWhatJsonNeeds) {
  std::string out = "x=";
  // The explicit length of 24 bytes keeps the NUL in the middle, where a plain literal would end;
  // ü counts as two. DEL stays raw because JSON demands escapes just below 0x20.
  append_json_string(out, std::string_view("q\"b\\ \b\t\n\f\r \x01\x1f\0 \x7f Zürich", 24));
  EXPECT_EQ(out, "x=\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\\u0000 \x7f Zürich\"");
}

TEST(AppendEscapedTest, WritesTheSameBytesIntoAFormatBuffer) {
  const std::string_view text("a\"\x01\x7f\n\b", 6);
  fmt::memory_buffer debug;
  append_escaped(debug, text, debug_escape);
  EXPECT_EQ(fmt::to_string(debug), debug_quoted(text));
  fmt::memory_buffer json;
  append_escaped(json, text, json_escape);
  std::string expected;
  append_json_string(expected, text);
  EXPECT_EQ(fmt::to_string(json), expected);
}

TEST(TrimTest, EachTrimRemovesItsOwnBlanks) {
  struct Row {
    std::string_view in;
    std::string_view http;   // space and tab
    std::string_view ascii;  // space, \t \n \v \f \r
  };
  const Row rows[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"  gzip\t", "gzip", "gzip"},
      {"a b", "a b", "a b"},
      {"\r\nhost\v\f", "\r\nhost\v\f", "host"},
      {" \n x \r ", "\n x \r", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not ASCII
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_http_blanks(row.in), row.http) << debug_quoted(row.in);
    EXPECT_EQ(trim_ascii_space(row.in), row.ascii) << debug_quoted(row.in);
  }
}

TEST(AsciiLowerTest, LowersOnlyAsciiLetters) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  const Row rows[] = {
      {"", ""},
      {"HTTPS://Example.COM", "https://example.com"},
      {"@[`{", "@[`{"},                  // the neighbours of A-Z and a-z
      {"\xC3\x84rger", "\xC3\x84rger"},  // UTF-8 bytes stay
      {"ABCDEF0123", "abcdef0123"},
  };
  for (const auto& row : rows) EXPECT_EQ(ascii_lower(row.in), row.out) << row.in;
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("host", "hos"));
  // '@' (0x40) and '`' (0x60) differ in the same bit as 'A' and 'a'. Folding by setting that bit
  // without a letter check would call them equal.
  EXPECT_FALSE(ascii_iequals("@", "`"));
  // Bytes one case bit apart that are not letters.
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_FALSE(ascii_iequals("^", "~"));
  EXPECT_FALSE(ascii_iequals("\xC1", "\xE1"));
  EXPECT_TRUE(ascii_iequals("zZaA", "ZzAa"));
}

}  // namespace
}  // namespace corvane
