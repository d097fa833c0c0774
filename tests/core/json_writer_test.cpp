// The JSON writer's compact layout and what becomes of its failures.
#include <limits>

#include <gtest/gtest.h>

#include "core/json_tokenizer.hpp"
#include "core/json_writer.hpp"

namespace corvane {
namespace {

TEST(JsonWriter, CompactLayout) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.value_uint(1);
  w.value_int(-2);
  w.value_f32(6.3f);
  w.value_f64(std::numeric_limits<double>::infinity());
  w.value_optional_f64(std::nullopt);
  w.value_number_text("1e+16");
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("s\"");
  w.value_string("q\\\x01\xc3\xa9");
  w.key("b");
  w.value_bool(false);
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"a\":[1,-2,6.3,null,null,1e+16,{},[]],\"s\\\"\":\"q\\\\\\u0001\xc3\xa9\",\"b\":false}");
}

// A text that is not UTF-8 fails the text, but a digest still gets its
// bytes as given; too deep a nesting fails as its reader would.
TEST(JsonWriter, Failures) {
  for (bool digest : {false, true}) {
    JsonWriter w(JsonWriter::Layout::Compact);
    w.begin_array();
    w.value_string("\xff");
    w.end_array();
    if (digest) {
      EXPECT_EQ(std::move(w).digest_text(), "[\"\xff\"]");
    } else {
      auto text = std::move(w).finish();
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind(), AppError::Kind::Serialization);
    }
  }
  for (std::size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    JsonWriter w(JsonWriter::Layout::Pretty);
    for (std::size_t i = 0; i < depth; ++i) w.begin_array();
    for (std::size_t i = 0; i < depth; ++i) w.end_array();
    EXPECT_EQ(std::move(w).finish().has_value(), depth == kMaxJsonDepth) << depth;
  }
}

}  // namespace
}  // namespace corvane
