/*
 * Checks the JSON reader and the pretty writer against exact values, texts and error messages.
 * read_all drives the reader through one value and then the end of input, and nested builds arrays
 * up to and past the depth limit. Both directions keep the same limit of 128 levels, so nesting
 * that the writer accepts can be read back.
 */
#include <limits>

#include <gtest/gtest.h>

#include "persistence/json_reader.hpp"
#include "persistence/json_text.hpp"

namespace corvane::persistence {
namespace {

using nlohmann::json;

// finish is needed to refuse what follows the value: "1 2" reads as 1 and fails only at the 2.
// Whichever step fails first supplies the error.
JsonRead<json> read_all(std::string_view text) {
  JsonReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.finish(); !end) return Err(std::move(end).error());
  return v;
}

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, ReadsValuesOfEveryKind) {
  struct Case {
    const char* text;
    json value;
  };
  // Integers stay exact over the signed and unsigned 64-bit ranges. 1e-400 underflows to 0.0 and
  // is accepted, while the table of refusals has 1e400. The two surrogate escapes join into one
  // code point of four UTF-8 bytes.
  const std::vector<Case> cases = {
      {" null ", json(nullptr)},
      {"true", json(true)},
      {"18446744073709551615", json(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", json(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", json(18446744073709551616.0)},  // beyond 64 bits: a float
      {"-0", json(std::int64_t{0})},
      {"1.5e3", json(1500.0)},
      {"1e-400", json(0.0)},
      {"5e-324", json(5e-324)},
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", json("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
      {R"({"b": [1, {}], "a": []})", json{{"a", json::array()}, {"b", json::array({1, json::object()})}}},
  };
  for (const auto& c : cases) {
    auto v = read_all(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.value) << c.text;
    // nlohmann compares numbers by value across kinds, so 1500 would equal 1500.0; the type check
    // tells them apart.
    EXPECT_EQ(v->type(), c.value.type()) << c.text;
  }
}

TEST(JsonReader, RefusesWithTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate key `a` at line 3 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"{\"a\": 1,", "EOF while parsing an object at line 1 column 8"},
      {"[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},  // columns count bytes
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto v = read_all(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
  // 128 levels are the deepest accepted; the 129 in the table fail at the last opening bracket.
  EXPECT_TRUE(read_all(nested(128)).has_value());
}

TEST(JsonPrettyText, WritesTheFilesLayout) {
  // The default nlohmann object sorts its keys, so z, a, f come out as a, f, z. JSON has no
  // infinity, so it is written as null.
  json v = {{"z", json::array({1, -2, 0.5, json::object(), json::array()})},
            {"a", {{"s", "q\"\\\x01\xc3\xa9"}, {"n", nullptr}, {"t", true}}},
            {"f", std::numeric_limits<double>::infinity()}};
  auto text = json_pretty_text(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {\n"
            "    \"n\": null,\n"
            "    \"s\": \"q\\\"\\\\\\u0001\xc3\xa9\",\n"
            "    \"t\": true\n"
            "  },\n"
            "  \"f\": null,\n"
            "  \"z\": [\n"
            "    1,\n"
            "    -2,\n"
            "    0.5,\n"
            "    {},\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*json_pretty_text(json::object()), "{}");
  EXPECT_EQ(*json_pretty_text(json(1e-7)), "1e-7");
}

TEST(JsonPrettyText, RefusesWhatItsReaderWouldRefuse) {
  auto bad = json_pretty_text(json("\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Serialization);

  auto deep = *read_all(nested(128));
  EXPECT_TRUE(json_pretty_text(deep).has_value());
  // One more array around 128 levels makes 129, which the reader would refuse.
  EXPECT_FALSE(json_pretty_text(json::array({deep})).has_value());
}

}  // namespace
}  // namespace corvane::persistence
