// The strict JSON text reader: the values it gives and the faults it
// refuses, each with its place in the text.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/io/json_text.hpp"
#include "core/json_tokenizer.hpp"

namespace corvane::config {
namespace {

ReadResult<DocValue> read_document(const std::string& text) {
  JsonTextReader in(text);
  auto v = in.read_value({});
  if (!v) return v;
  if (auto end = in.finish({}); !end) return Err(std::move(end).error());
  return v;
}

TEST(JsonText, Values) {
  struct Row {
    std::string text;
    DocValue expected;
  };
  const Row rows[] = {
      {"null", DocValue()},
      {" true ", DocValue(true)},
      {"false", DocValue(false)},
      {"0", DocValue(std::uint64_t{0})},
      {"-0", DocValue(std::uint64_t{0})},
      {"-0.0", DocValue(-0.0)},
      {"18446744073709551615", DocValue(std::uint64_t{18446744073709551615u})},
      {"18446744073709551616", DocValue(18446744073709551616.0)},
      {"-9223372036854775808", DocValue(std::int64_t{-9223372036854775807 - 1})},
      {"-9223372036854775809", DocValue(-9223372036854775809.0)},
      {"10.0", DocValue(10.0)},
      {"1e3", DocValue(1000.0)},
      {"-2.5E-3", DocValue(-0.0025)},
      {"1e-400", DocValue(0.0)},
      {R"("a\"\\\/\b\f\n\r\t")", DocValue("a\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u20ac\ud83d\ude00")", DocValue("\u00e9\u20ac\U0001F600")},
      {"\"\xc3\xa9\"", DocValue("\u00e9")},
      {"[]", DocValue::seq()},
      {"{}", DocValue::map()},
      // Members keep the order of the text, repeats included.
      {R"({"b": 1, "a": [true, null], "b": {}})",
       DocValue(DocValue::Map{{"b", DocValue(std::uint64_t{1})},
                              {"a", DocValue(DocValue::Seq{DocValue(true), DocValue()})},
                              {"b", DocValue::map()}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = read_document(row.text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, row.expected);
    if (row.expected.kind() == DocValue::Kind::F64) {
      EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(row.expected.as_f64()));
    }
  }
}

TEST(JsonText, FaultsAndTheirPlaces) {
  struct Row {
    std::string text;
    const char* message;
    TextPosition at;
    const char* path;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value", {1, 0}, "."},
      {"   ", "EOF while parsing a value", {1, 3}, "."},
      {"x", "expected value", {1, 1}, "."},
      {"tru", "EOF while parsing a value", {1, 3}, "."},
      {"trUe", "expected ident", {1, 3}, "."},
      {"NaN", "expected value", {1, 1}, "."},
      {"01", "trailing characters", {1, 2}, "."},
      {"1 2", "trailing characters", {1, 3}, "."},
      {"-", "EOF while parsing a value", {1, 1}, "."},
      {"-a", "invalid number", {1, 2}, "."},
      {"1.", "EOF while parsing a value", {1, 2}, "."},
      {"1.e5", "invalid number", {1, 3}, "."},
      {"1e+", "EOF while parsing a value", {1, 3}, "."},
      {"1e400", "number out of range", {1, 5}, "."},
      {"-1e400", "number out of range", {1, 6}, "."},
      {"+1", "expected value", {1, 1}, "."},
      {"\"abc", "EOF while parsing a string", {1, 4}, "."},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}, "."},
      {R"("\x")", "invalid escape", {1, 3}, "."},
      {R"("\u12g4")", "invalid escape", {1, 6}, "."},
      {R"("\ud83d")", "lone leading surrogate in hex escape", {1, 7}, "."},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape", {1, 13}, "."},
      {R"("\ud83d\x")", "lone leading surrogate in hex escape", {1, 7}, "."},
      {R"("\ude00")", "lone trailing surrogate in hex escape", {1, 7}, "."},
      {"\"\xff\"", "invalid unicode code point", {1, 3}, "."},
      {"[1,]", "trailing comma", {1, 4}, "."},
      {"[1 2]", "expected `,` or `]`", {1, 4}, "."},
      {"[1", "EOF while parsing a list", {1, 2}, "."},
      {R"({"a" 1})", "expected `:`", {1, 6}, "."},
      {R"({"a": 1,})", "trailing comma", {1, 9}, "."},
      {R"({"a": 1,)", "EOF while parsing a value", {1, 8}, "."},
      {R"({"a": 1 "b": 2})", "expected `,` or `}`", {1, 9}, "."},
      {"{1: 2}", "key must be a string", {1, 2}, "."},
      // Columns count characters, not bytes.
      {"[\"\u00e9\", x]", "expected value", {1, 7}, "[1]"},
      {"{\"a\":", "EOF while parsing a value", {1, 5}, "a"},
      {"{\n  \"a\": [1,\n    {\"b\": x}]\n}", "expected value", {3, 11}, "a[1].b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = read_document(row.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, row.message);
    EXPECT_EQ(v.error().position, row.at);
    EXPECT_EQ(v.error().path.to_string(), row.path);
  }
}

// Request bodies come from outside: nesting is bounded.
TEST(JsonText, NestingIsBounded) {
  const std::size_t limit = JsonTextReader::kMaxDepth;
  EXPECT_TRUE(read_document(std::string(limit, '[') + std::string(limit, ']')));
  auto deep = read_document(std::string(limit + 1, '[') + std::string(limit + 1, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(),
            "recursion limit exceeded at line 1 column " + std::to_string(limit + 1));
  auto huge = read_document(std::string(100000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");
}

// Walks one value with the tokenizer; the fault that stops it, if any.
std::optional<JsonSyntaxError> walk(JsonTokenizer& t) {
  switch (t.peek()) {
    case JsonTokenizer::Next::Object:
      if (auto r = t.begin_object(); !r) return r.error();
      for (;;) {
        auto key = t.next_key();
        if (!key) return key.error();
        if (!*key) return std::nullopt;
        if (auto e = walk(t)) return e;
      }
    case JsonTokenizer::Next::Array:
      if (auto r = t.begin_array(); !r) return r.error();
      for (;;) {
        auto more = t.next_element();
        if (!more) return more.error();
        if (!*more) return std::nullopt;
        if (auto e = walk(t)) return e;
      }
    default:
      if (auto v = t.read_scalar(); !v) return v.error();
      return std::nullopt;
  }
}

// A tree costs tens of bytes a node: the nodes of one text are bounded, as
// the YAML reader bounds its own. Values and keys count one each; the fault
// stands at the first character of the node beyond.
TEST(JsonText, NodesAreBounded) {
  struct Row {
    std::string text;
    std::optional<std::size_t> fault_at;  // the offset of the fault
  };
  const Row rows[] = {
      {"[0,0,0,0]", std::nullopt},         // 5 nodes
      {"[0,0,0,0,0]", 10},                 // the fifth element
      {R"({"a":0,"b":0})", std::nullopt},  // the object, two keys, two values
      {R"({"a":0,"b":0,"c":0})", 14},      // the third key
      {"[[],[],[],[]]", std::nullopt},     // containers count
      {"[[],[],[],[],[]]", 14},
      {R"(["x","y",null,true])", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    JsonTokenizer t(row.text, JsonTokenizer::Rules{.max_nodes = 5});
    auto fault = walk(t);
    if (!row.fault_at) {
      EXPECT_FALSE(fault);
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->fault, JsonFault::NodeLimitExceeded);
    EXPECT_EQ(fault->offset, *row.fault_at);
  }
  // Every reader takes kMaxJsonNodes (the request body reader's test reads
  // one node more).
  EXPECT_EQ(JsonTokenizer::Rules{}.max_nodes, kMaxJsonNodes);
  EXPECT_EQ(json_fault_text(JsonFault::NodeLimitExceeded), "node limit exceeded");
}

}  // namespace
}  // namespace corvane::config
