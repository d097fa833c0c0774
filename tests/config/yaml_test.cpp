// YAML text to document tree (core-schema typing, keys, tags, limits) and
// the YAML writer's scalar forms.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/io/yaml_reader.hpp"
#include "config/io/yaml_writer.hpp"

namespace corvane::config {
namespace {

// The value of key "v" in a one-line document.
DocValue value_of(const std::string& yaml_value) {
  // The text lands behind "v: ", so it is read as a block mapping value and not as a whole
  // document. An empty text leaves the key without a value, which is how the first row of the
  // scalar table gets its null.
  auto doc = parse_yaml_document("v: " + yaml_value);
  // An ASSERT macro returns without a value and cannot stand in a function that returns one. The
  // failure is recorded here and the function leaves by itself on the next line, before the result
  // is dereferenced.
  EXPECT_TRUE(doc) << yaml_value << ": " << (doc ? "" : doc.error().to_string());
  if (!doc) return DocValue();
  const DocValue* v = doc->find("v");
  // A lost key comes back as a text and not as null, so it cannot pass for one of the rows that
  // expect null.
  return v ? *v : DocValue("<missing>");
}

TEST(YamlReader, CoreSchemaScalars) {
  struct Row {
    const char* text;
    DocValue expected;
  };
  // Kind and value both follow from the spelling. A leading zero does not mean octal, so 0777 is
  // 777, while 0o17 is 1*8+7 = 15 and 0x1F is 16+15 = 31. Whole numbers from zero up are unsigned,
  // also -0, and negative ones are signed. One past the largest 64-bit value no longer fits and
  // becomes the double 2^64. Infinities, NaN and a float that overflows (1e400) read as null, but
  // one that underflows (1e-400) reads as 0.0. Quotes, !!str and a lone ! keep a number as text.
  const Row rows[] = {
      {"", DocValue()},
      {"~", DocValue()},
      {"null", DocValue()},
      {"Null", DocValue()},
      {"NULL", DocValue()},
      {"nULL", DocValue("nULL")},
      {"true", DocValue(true)},
      {"True", DocValue(true)},
      {"FALSE", DocValue(false)},
      {"yes", DocValue("yes")},
      {"on", DocValue("on")},
      {"y", DocValue("y")},
      {"1", DocValue(std::uint64_t{1})},
      {"+5", DocValue(std::uint64_t{5})},
      {"-0", DocValue(std::uint64_t{0})},
      {"-1", DocValue(std::int64_t{-1})},
      {"0777", DocValue(std::uint64_t{777})},
      {"0o17", DocValue(std::uint64_t{15})},
      {"0x1F", DocValue(std::uint64_t{31})},
      {"0x", DocValue("0x")},
      {"1_000", DocValue("1_000")},
      {"18446744073709551615", DocValue(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", DocValue(18446744073709551616.0)},
      {"-9223372036854775808", DocValue(std::numeric_limits<std::int64_t>::min())},
      {"1.5", DocValue(1.5)},
      {"10.0", DocValue(10.0)},
      {"1e3", DocValue(1000.0)},
      {"-2.5E-3", DocValue(-0.0025)},
      {".5", DocValue(0.5)},
      {"5.", DocValue(5.0)},
      {"1e-400", DocValue(0.0)},
      {".inf", DocValue()},
      {"-.Inf", DocValue()},
      {"+.INF", DocValue()},
      {".nan", DocValue()},
      {"1e400", DocValue()},
      {".", DocValue(".")},
      {"1e", DocValue("1e")},
      {"22:00", DocValue("22:00")},
      {"0.0.0.0", DocValue("0.0.0.0")},
      {"'10'", DocValue("10")},
      {"\"true\"", DocValue("true")},
      {"''", DocValue("")},
      {"!!str 10", DocValue("10")},
      {"!!int '7'", DocValue(std::uint64_t{7})},
      {"!!float 1", DocValue(1.0)},
      {"!!bool true", DocValue(true)},
      {"! 10", DocValue("10")},
      {"€", DocValue("€")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    DocValue v = value_of(row.text);
    // The kind is checked apart from the value, so 10.0 read as the integer 10 fails here whatever
    // the equality operator makes of two number kinds.
    EXPECT_EQ(v.kind(), row.expected.kind());
    EXPECT_EQ(v, row.expected);
  }
}

TEST(YamlReader, TaggedValuesBecomeSingleEntryMappings) {
  // The key of the wrapping mapping is the tag without its exclamation mark. The value inside is
  // still typed by the usual rules, so 5 arrives as an unsigned number and the quoted x below as a
  // text.
  DocValue v = value_of("!secret 5");
  DocValue::Map expected;
  expected.push_back({"secret", DocValue(std::uint64_t{5})});
  EXPECT_EQ(v, DocValue(expected));

  DocValue q = value_of("!name 'x'");
  ASSERT_TRUE(q.is_map());
  EXPECT_EQ(q.as_map()[0].key, "name");
  EXPECT_EQ(q.as_map()[0].value, DocValue("x"));

  DocValue s = value_of("!list [1]");
  ASSERT_TRUE(s.is_map());
  EXPECT_TRUE(s.as_map()[0].value.is_seq());

  // A core tag such as !!int converts the value and does not wrap it. When the conversion is
  // impossible the whole document is refused; there is no fallback to a text "abc".
  auto bad = parse_yaml_document("v: !!int abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Serialization);
}

// Unwrapping drops the tags, also on keys and inside collections.
TEST(YamlReader, TagsCanBeUnwrapped) {
  // The tags sit on the root, a key, a mapping, a scalar, a sequence and a sequence entry. !!int
  // is a core tag and still converts in this mode: the quoted '5' must come out as the number 5 to
  // equal the untagged document below.
  auto doc = parse_yaml_document("!root\n!k web: !acct {host: !h x, port: !!int '5', list: !l [!e 1]}\n",
                                 YamlTags::Unwrap);
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto expected = parse_yaml_document("web: {host: x, port: 5, list: [1]}\n");
  EXPECT_EQ(*doc, *expected);
}

TEST(YamlReader, KeysBecomeTexts) {
  // A plain key is typed first and then written back as text, so the spelling can change: 1e3 is
  // read as the float 1000 and becomes "1000.0". The quoted key just loses its quotes.
  auto doc = parse_yaml_document("b: 1\n1: x\ntrue: y\n1.5: z\n1e3: w\n-2: v\n'q': u\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  std::vector<std::string> keys;
  for (const auto& e : doc->as_map()) keys.push_back(e.key);
  // Document order is kept; readers sort when they visit.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "1", "true", "1.5", "1000.0", "-2", "q"}));
}

TEST(YamlReader, RefusedDocuments) {
  struct Row {
    const char* yaml;
    const char* message;  // the whole message, or a part of it when `exact` is false
    bool exact;
  };
  const Row rows[] = {
      {"~: 1", "key must be a string", true},
      {"null: 1", "key must be a string", true},
      {"? [a]\n: 1", "key must be a string", true},
      {"? {a: 1}\n: 1", "key must be a string", true},
      {"!t k: 1", "key must be a string", true},
      {".inf: 1", "float key must be finite (got NaN or +/-inf)", true},
      {".nan: 1", "float key must be finite (got NaN or +/-inf)", true},
      {"a: 1\n---\nb: 2", "deserializing from YAML containing more than one document is not supported", true},
      {"a: 1\nb: 2\na: 3", "duplicate key \"a\" at line 3 column 1", true},
      {"x:\n  1: a\n  '1': b", "duplicate key \"1\" at line 3 column 3", true},
      {"a: [1, 2", "did not find expected ',' or ']' at line", false},
      {"a: b: c", "line 1 column", false},
      {"a: *nothing", "unknown anchor", false},
      {"a: !!int 1.5", "invalid value \"1.5\" for tag !!int", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.yaml);
    auto doc = parse_yaml_document(row.yaml);
    // Reading the error needs a failed result, so this has to stop the test. The rows after a
    // document that was wrongly accepted are then not tried.
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind(), AppError::Kind::Serialization);
    if (row.exact) {
      EXPECT_EQ(doc.error().message(), row.message);
    } else {
      EXPECT_NE(doc.error().message().find(row.message), std::string::npos) << doc.error().message();
    }
  }
}

// The place of a fault, as the settings page shows it, read back from the
// reader's own messages.
TEST(YamlReader, PositionOfAFault) {
  // A fault found only on the line after it is placed on its own line.
  const std::pair<const char*, YamlPosition> open_ended[] = {
      {"web:\n  port: 8088\n  host: [1, 2\n", YamlPosition{3, 9}},
      {"a: 1\nb\nc: 2\n", YamlPosition{2, 1}},
      {"a: 1\nb: 'x\nc: 2\n", YamlPosition{2, 4}},
  };
  for (const auto& [text, at] : open_ended) {
    auto doc = parse_yaml_document(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(yaml_position(doc.error().to_string()), at) << doc.error().to_string();
  }
  // Found where it is: kept there, also first in its line after a line
  // that was complete.
  const std::pair<const char*, YamlPosition> found_there[] = {
      {"a:\n  x: 1\n y: 2\nc: 3\n", YamlPosition{3, 2}},
      {"a: 1\nb: 2\na: 3", YamlPosition{3, 1}},
      {"web:\n  host: a\n\tport: 1\n", YamlPosition{3, 1}},  // a tab first in the line
      {"web:\n  host: a\n \tport: 1\n", YamlPosition{3, 2}},
      {"web:\n  host: a\n\t\n  port: 1\n", YamlPosition{3, 1}},
      {"web:\n  password: |\n    x\n\ty\n", YamlPosition{4, 1}},
      {"web:\n  host: a\n- b\n", YamlPosition{3, 1}},
      {"- a\nb: 1\n", YamlPosition{2, 1}},
  };
  // These faults must not be moved back to the line before, which was complete. A tab counts as
  // one column: after a single space it stands at column 2.
  for (const auto& [text, at] : found_there) {
    auto doc = parse_yaml_document(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(yaml_position(doc.error().to_string()), at) << doc.error().to_string();
  }
  struct Row {
    const char* message;
    std::optional<YamlPosition> at;
  };
  const Row rows[] = {
      // The last place counts: a quoted key may hold the words too.
      {"duplicate key \"at line 9 column 9\" at line 3 column 1", YamlPosition{3, 1}},
      {"at line 12 column 40", YamlPosition{12, 40}},
      {"at line 12 column 40 and at line x", YamlPosition{12, 40}},
      {"key must be a string", std::nullopt},
      {"at line column 3", std::nullopt},
      {"at line 0 column 3", std::nullopt},
      {"at line 3 column", std::nullopt},
      {"at line 99999999999999999999 column 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(yaml_position(row.message), row.at) << row.message;
}

TEST(YamlReader, EmptyTextIsNull) {
  // No text at all, a comment alone and a document start without content each parse successfully;
  // none of them is an error.
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    auto doc = parse_yaml_document(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(doc->is_null()) << text;
  }
  // An empty view need not point anywhere (libyaml aborted on it).
  auto doc = parse_yaml_document(std::string_view());
  // The data pointer of a default string_view is null, which sets this case apart from the empty
  // literal in the loop.
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->is_null());
}

// An editor's UTF-8 byte order mark in front is no part of the first key:
// the keys after it stay at its indentation.
TEST(YamlReader, ByteOrderMarkInFront) {
  auto doc = parse_yaml_document("\xEF\xBB\xBFposition: 1\nweb:\n  port: 8088\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(*doc->find("position"), DocValue(std::uint64_t{1}));
  EXPECT_EQ(*doc->find("web")->find("port"), DocValue(std::uint64_t{8088}));
  // Anywhere else it is a character YAML does not take there.
  EXPECT_FALSE(parse_yaml_document("position: 1\n\xEF\xBB\xBFweb: 2\n"));
}

TEST(YamlReader, AliasesAreExpandedWithinLimits) {
  // The alias yields the whole subtree of its anchor, nested mapping included, so both keys
  // compare equal.
  auto doc = parse_yaml_document("a: &x [1, {k: v}]\nb: *x\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->find("a"), *doc->find("b"));

  // Each level doubles the size: 2^30 nodes if expanded.
  std::string bomb = "l0: &l0 [x, x]\n";
  // Every level names the one below it twice: l1 holds 4 scalars, l2 holds 8, and so on. The text
  // grows by just one short line per level, so its length gives no warning and the limit has to
  // count expanded nodes.
  for (int i = 1; i <= 30; ++i) {
    bomb += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
  }
  auto big = parse_yaml_document(bomb);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("repetition limit exceeded"), std::string::npos);

  // Anchors nested around a large value keep a copy per level.
  std::string nested = "a: ";
  // No alias is used here. The 100 open brackets each carry an anchor around the same 5000
  // numbers, so keeping every anchored subtree would take about 100 * 5000 = 500,000 nodes.
  // Limiting aliases alone would miss this.
  for (int i = 0; i < 100; ++i) nested += fmt::format("&n{} [", i);
  for (int i = 0; i < 5000; ++i) nested += "1, ";
  nested += std::string(100, ']');
  auto copies = parse_yaml_document(nested);
  ASSERT_FALSE(copies);
  EXPECT_NE(copies.error().message().find("repetition limit exceeded"), std::string::npos);

  // A long scalar with few aliases stays far below the node limit; its
  // copies are bounded by their bytes. A few copies still read.
  const std::string scalar = "a: &a " + std::string(std::size_t{1} << 20, 'x') + "\n";
  // The comma after the last alias is allowed in a flow sequence and adds no entry, so n aliases
  // give exactly n elements. The scalar is 1 MiB: 4 aliases add about 4 MiB and must pass, 300 add
  // about 300 MiB and must not.
  auto aliases = [&scalar](int n) {
    std::string text = scalar + "b: [";
    for (int i = 0; i < n; ++i) text += "*a, ";
    return text + "]\n";
  };
  auto few = parse_yaml_document(aliases(4));
  ASSERT_TRUE(few) << few.error().message();
  EXPECT_EQ(few->find("b")->as_seq().size(), 4u);
  auto many = parse_yaml_document(aliases(300));
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().message().find("repetition limit exceeded at line 2"), std::string::npos)
      << many.error().message();

  // Depth has a limit of its own: 300 nested sequences hold few nodes and no anchors, so the
  // repetition limit has no reason to act.
  auto deep = parse_yaml_document("a: " + std::string(300, '[') + std::string(300, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(YamlWriter, FloatForms) {
  struct Row32 {
    float v;
    const char* text;
  };
  // Floats have their own overload because the shortest digits depend on the type: 0.1f widened to
  // double would print as 0.10000000149011612. The plain form runs from 0.000001 up to 1e12; 1e-7
  // and 1e13 take an exponent. Whole values keep ".0", since "16" would read back as an integer.
  const Row32 rows32[] = {
      {16.0f, "16.0"},
      {0.1f, "0.1"},
      {6.3f, "6.3"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {0.000001f, "0.000001"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {-250.5f, "-250.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), ".inf"},
      {-std::numeric_limits<float>::infinity(), "-.inf"},
      {std::numeric_limits<float>::quiet_NaN(), ".nan"},
  };
  for (const auto& r : rows32) EXPECT_EQ(yaml_float_text(r.v), r.text) << r.text;

  struct Row64 {
    double v;
    const char* text;
  };
  // Doubles switch at other magnitudes than floats: 1e15 is still plain and 1e16 is not, and on
  // the small side 0.00001 is plain but 0.000001 becomes 1e-6.
  const Row64 rows64[] = {
      {0.25, "0.25"},       {1.0, "1.0"},         {0.1, "0.1"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {0.00001, "0.00001"}, {0.000001, "1e-6"}, {2.5e20, "2.5e20"},
      {-1.5e-9, "-1.5e-9"},
  };
  for (const auto& r : rows64) EXPECT_EQ(yaml_float_text(r.v), r.text) << r.text;
}

TEST(YamlWriter, TextsAreQuotedOnlyWhereThePlainFormReadsOtherwise) {
  struct Row {
    const char* text;
    const char* written;
  };
  // Position decides about special characters. A colon matters before a space or at the end, and a
  // hash at the start or after a space, so "a:b" and "a#b" stay plain. A quote matters only in
  // front: 'q is wrapped in single quotes with its own quote doubled, which gives '''q'. Line
  // feeds and tabs need escapes, which exist only in double quotes. Scalars that would be typed,
  // such as 10 or true, are quoted to remain texts.
  const Row rows[] = {
      {"abc", "abc"},         {"", "''"},
      {"true", "'true'"},     {"null", "'null'"},
      {"~", "'~'"},           {"10", "'10'"},
      {"1.5", "'1.5'"},       {".inf", "'.inf'"},
      {"0x1F", "'0x1F'"},     {"22:00", "22:00"},
      {"yes", "yes"},         {"it's", "it's"},
      {"'q", "'''q'"},        {"a: b", "'a: b'"},
      {"a:", "'a:'"},         {"a:b", "a:b"},
      {"#x", "'#x'"},         {"a #b", "'a #b'"},
      {"a#b", "a#b"},         {"- x", "'- x'"},
      {"-x", "-x"},           {" lead", "' lead'"},
      {"trail ", "'trail '"}, {"€", "€"},
      {"a\nb", "\"a\\nb\""},  {"t\tb", "\"t\\tb\""},
      {"0.0.0.0", "0.0.0.0"}, {"http://h:80/x", "http://h:80/x"},
  };
  // This is the one-line form of a text. render_yaml writes a value with line feeds as a literal
  // block instead, as the LiteralBlocks test shows.
  for (const Row& r : rows) EXPECT_EQ(yaml_string_text(r.text), r.written) << r.text;
}

TEST(YamlWriter, TextsReadBackUnchanged) {
  const std::string texts[] = {
      "",
      "true",
      "False",
      "NULL",
      "~",
      "10",
      "-5",
      "0o7",
      "1e3",
      ".NaN",
      "@x",
      "`x",
      "%x",
      "!x",
      "&x",
      "*x",
      "|",
      ">",
      "{a}",
      "[a]",
      "a, b",
      "---",
      "...",
      "? x",
      "?x",
      ":x",
      "a\\b",
      "\"q\"",
      "'",
      "\x01",
      "\x7f",
      "\u0085",
      "\u2028",
      "\ufeff",
      "  ",
      "x ",
      "a\n\nb ",
      "#",
      "a: ",
      "-",
      "multi\nline\n",
      // Line feeds: literal blocks, whatever the ending and the indentation.
      "\n",
      "\n\n",
      "a\n",
      "a\n\n\n",
      "\nlead",
      "  indented\nnext",
      "x\n   \ny",
      "tail\n  ",
      "tab\n\tin",
      "# not a comment\n---\n- x",
      "cr\r\nlf",
      "日本語",
      "mirabel",
      "corvane-victron-mqtt",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    YamlNode root = YamlNode::map();
    root.add("v", YamlNode::string(t));
    root.add(t.empty() ? "k" : t, YamlNode::raw("1"));
    auto doc = parse_yaml_document(render_yaml(root));
    ASSERT_TRUE(doc) << render_yaml(root) << doc.error().to_string();
    // The expected value is built from a string, so a "10" or "true" written without quotes would
    // come back as a number or a boolean and fail.
    EXPECT_EQ(*doc->find("v"), DocValue(t));
    EXPECT_NE(doc->find(t.empty() ? "k" : t), nullptr);
  }
}

// A text with line feeds stands as a literal block indented two columns
// past its key or dash, nested too, and reads back unchanged.
TEST(YamlWriter, LiteralBlocks) {
  YamlNode item = YamlNode::map();
  item.add("note", YamlNode::string("one\n two\n"));
  YamlNode list = YamlNode::seq();
  list.push(YamlNode::string("a\nb"));
  list.push(item);
  YamlNode section = YamlNode::map();
  section.add("list", list);
  section.add("name", YamlNode::string("x\n\n"));
  YamlNode root = YamlNode::map();
  root.add("s", section);
  root.add("after", YamlNode::string("end"));
  const std::string text = render_yaml(root);
  // The digit after the bar states the indentation, so leading spaces in a text, as in " two", are
  // not taken for layout. The sign after it records the ending: "-" for no final line feed,
  // nothing for exactly one, "+" for more. The key note starts at column 4 behind its dash, so its
  // lines are indented by 6, and the extra space before "two" is content. The blank line before
  // "after" belongs to the text "x\n\n".
  EXPECT_EQ(text,
            "s:\n"
            "  list:\n"
            "  - |2-\n"
            "    a\n"
            "    b\n"
            "  - note: |2\n"
            "      one\n"
            "       two\n"
            "  name: |2+\n"
            "    x\n"
            "\n"
            "after: end\n");
  auto doc = parse_yaml_document(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const DocValue& s = *doc->find("s");
  EXPECT_EQ(s.find("list")->as_seq()[0], DocValue("a\nb"));
  EXPECT_EQ(*s.find("list")->as_seq()[1].find("note"), DocValue("one\n two\n"));
  EXPECT_EQ(*s.find("name"), DocValue("x\n\n"));
  EXPECT_EQ(*doc->find("after"), DocValue("end"));
}

TEST(YamlWriter, BlockLayout) {
  YamlNode item = YamlNode::map();
  item.add("a", YamlNode::boolean(true));
  YamlNode days = YamlNode::seq();
  days.push(YamlNode::integer(std::uint64_t{0}));
  days.push(YamlNode::integer(std::uint64_t{4}));
  item.add("days", days);
  item.add("empty", YamlNode::seq());
  YamlNode items = YamlNode::seq();
  items.push(item);
  YamlNode nested = YamlNode::seq();
  nested.push(YamlNode::string("x"));
  items.push(nested);
  YamlNode section = YamlNode::map();
  section.add("items", items);
  section.add("none", YamlNode::map());
  YamlNode root = YamlNode::map();
  root.add("schedule", section);
  // A sequence under a key puts its dashes at the column of that key, and the first entry of a
  // nested collection shares the line with the dash, giving "- a: true" and "- - x". Empty
  // collections are written as [] and {}, because a key with nothing behind it reads back as null.
  EXPECT_EQ(render_yaml(root),
            "schedule:\n"
            "  items:\n"
            "  - a: true\n"
            "    days:\n"
            "    - 0\n"
            "    - 4\n"
            "    empty: []\n"
            "  - - x\n"
            "  none: {}\n");
}

}  // namespace
}  // namespace corvane::config
