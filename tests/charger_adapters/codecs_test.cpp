// Register words to numbers and texts and back.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "charger_adapters/register_engine/codecs.hpp"

namespace corvane::charger_adapters {
namespace {

// Builds a point the way the codecs expect it: count is the width in registers, and scaled is
// derived from scale, so the two cannot disagree within a test.
DataPoint point(ValueType type, std::uint16_t count, double scale = 1.0) {
  DataPoint p;
  p.value_type = type;
  p.count = count;
  p.scale = scale;
  p.scaled = scale_is_significant(scale);
  return p;
}

// Words are ordered most significant first: 0x4348, 0x0000 is the float 200. The f64 words hold
// 10000, which the scale of 0.001 turns into 10. Two widths are checked: the count has to cover
// the type, and the words have to cover the count. Surplus on either side is ignored, so an f32
// with count 4 uses its first two words.
TEST(DecodeNumber, Table) {
  using V = ValueType;
  struct Case {
    const char* name;
    DataPoint p;
    Words words;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"f32", point(V::F32, 2), {0x4348, 0x0000}, 200.0},
      {"f64 scaled to kWh", point(V::F64, 4, 0.001), {0x40C3, 0x8800, 0x0000, 0x0000}, 10.0},
      {"u16", point(V::U16, 1), {0xFFFF}, 65535.0},
      {"i16", point(V::I16, 1), {0xFFFF}, -1.0},
      {"i32", point(V::I32, 2), {0xFFFF, 0xFFFE}, -2.0},
      {"u32", point(V::U32, 2), {0x0001, 0x0000}, 65536.0},
      {"f32 from the first two of four words", point(V::F32, 4), {0x4348, 0x0000, 0x3F80, 0x0000}, 200.0},
      {"f32 with count 1 never decodes", point(V::F32, 1), {0x4348, 0x0000}, std::nullopt},
      {"fewer words than the count", point(V::F32, 2), {0x4348}, std::nullopt},
      {"string point", point(V::String, 2), {0x4142, 0x4344}, std::nullopt},
      {"extra words ignored", point(V::U16, 1), {7, 9}, 7.0},
      {"scale 1.0 is not applied", point(V::U16, 1, 1.0), {5}, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_number(c.p, c.words);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
  // Words that were never read decode to no number, just like too few words.
  EXPECT_EQ(decode_number(point(V::U16, 1), std::optional<Words>{}), std::nullopt);
  // Not-a-number passes through for the caller to judge.
  auto nan = decode_number(point(V::F32, 2), Words{0x7FC0, 0x0000});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Zero bytes are dropped wherever they stand, so 0x0041, 0x4200 gives "AB" without a gap. Spaces
// are trimmed afterwards, and a character may span both bytes of a register.
TEST(DecodeText, SkipsZeroBytesAndTrims) {
  EXPECT_EQ(*decode_text(Words{0x414C, 0x4600, 0x0000}), "ALF");
  EXPECT_EQ(*decode_text(Words{0x0041, 0x4200}), "AB");
  EXPECT_EQ(*decode_text(Words{0x2043, 0x3220, 0x2000}), "C2");
  EXPECT_EQ(*decode_text(Words{0x0000, 0x0000}), "");
  EXPECT_EQ(*decode_text(Words{0xC3A9, 0x0000}), "\xC3\xA9");  // é across one register
}

// The index counts bytes, not registers. 0xFF can never start a character, so one byte is at fault
// at index 2. 0xE2 opens a three-byte sequence that the text ends too early. In E2 82 41 the first
// two bytes fit and the third does not, hence two bytes from index 0.
TEST(DecodeText, InvalidUtf8NamesTheFault) {
  auto bad = decode_text(Words{0x4142, 0xFF43});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Modbus);
  EXPECT_EQ(bad.error().message(), "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 2");
  auto cut = decode_text(Words{0x4142, 0x43E2});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "Invalid UTF-8 string: incomplete utf-8 byte sequence from index 3");
  auto broken = decode_text(Words{0xE282, 0x4100});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "Invalid UTF-8 string: invalid utf-8 sequence of 2 bytes from index 0");
}

TEST(EncodeNumber, Table) {
  using V = ValueType;
  struct Case {
    const char* name;
    DataPoint p;
    double value;
    Words expected;
    // A null error marks a row that has to succeed; otherwise expected is left empty and unused.
    const char* error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Rounding comes before the range check: -2.5 becomes -3, which is 0xFFFD, and -0.6 becomes -1,
  // which no u16 can hold. Scaling divides here, so 10 with 0.001 is stored as 10000. A count that
  // differs from the type's width is an error that names both numbers.
  const Case cases[] = {
      {"f32", point(V::F32, 2), 16.0, {0x4180, 0x0000}, nullptr},
      {"u16 rounds half away from zero", point(V::U16, 1), 2.5, {3}, nullptr},
      {"i16 negative", point(V::I16, 1), -2.5, {0xFFFD}, nullptr},
      {"i32", point(V::I32, 2), -2.0, {0xFFFF, 0xFFFE}, nullptr},
      {"u32", point(V::U32, 2), 65536.0, {0x0001, 0x0000}, nullptr},
      {"f64 divided by the scale", point(V::F64, 4, 0.001), 10.0, {0x40C3, 0x8800, 0x0000, 0x0000}, nullptr},
      {"u16 too large", point(V::U16, 1), 70000.0, {}, "Integer value out of range for u16"},
      {"u16 negative", point(V::U16, 1), -0.6, {}, "Integer value out of range for u16"},
      {"i16 too small", point(V::I16, 1), -32769.0, {}, "Integer value out of range for i16"},
      {"u32 too large", point(V::U32, 2), 4294967296.0, {}, "Integer value out of range for u32"},
      {"i32 too large", point(V::I32, 2), 2147483648.0, {}, "Integer value out of range for i32"},
      {"not finite", point(V::F32, 2), inf, {}, "Cannot encode non-finite numeric value"},
      {"string point", point(V::String, 2), 1.0, {}, "Cannot encode string datapoint as numeric"},
      {"width differs from count",
       point(V::F32, 1),
       16.0,
       {},
       "Encoded register width 2 does not match configured count 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encode_number(c.p, c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), AppError::Kind::Modbus);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Covers the limits of the integer types: the lowest i16 and i32 and the highest u32 have to
// survive the round trip.
TEST(EncodeNumber, DecodesBackToTheSameValue) {
  using V = ValueType;
  const std::pair<DataPoint, double> cases[] = {
      {point(V::F32, 2), 6.5},        {point(V::F64, 4, 0.001), 1234.567}, {point(V::U16, 1), 3.0},
      {point(V::I16, 1), -32768.0},   {point(V::U32, 2), 4294967295.0},    {point(V::I32, 2), -2147483648.0},
      {point(V::I16, 1, 0.1), -12.3},
  };
  for (const auto& [p, v] : cases) {
    auto words = encode_number(p, v);
    ASSERT_TRUE(words.has_value());
    auto back = decode_number(p, *words);
    ASSERT_TRUE(back.has_value());
    // The tolerance is relative because scaled values pass through a division and a
    // multiplication: -12.3 with scale 0.1 is stored as -123 and may come back with a tiny
    // floating-point difference.
    EXPECT_NEAR(*back, v, std::fabs(v) * 1e-9) << static_cast<int>(p.value_type);
  }
}

}  // namespace
}  // namespace corvane::charger_adapters
