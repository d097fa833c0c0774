#include "core/text.hpp"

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
  append_json_string(out, std::string_view("q\"b\\ \b\t\n\f\r \x01\x1f\0 \x7f Zürich", 24));
  EXPECT_EQ(out, "x=\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\\u0000 \x7f Zürich\"");
}

}  // namespace
}  // namespace corvane
