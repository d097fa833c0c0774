/*
 * Converts between Modbus words and the numbers or texts of data points, in both directions.
 * Decoding picks the first value-sized chunk, reinterprets its bits and then multiplies by the
 * scale; encoding divides by the scale first and then builds the words, so the two mirror each
 * other. Decoding a number reports trouble as an absent value, while text decoding and encoding
 * return an error with a reason. Nothing is kept between calls.
 */
#include "charger_adapters/register_engine/codecs.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/unicode_space.hpp"
#include "core/utf8.hpp"

namespace corvane::charger_adapters {

namespace {

// The caller must pass at least as many words as the type is wide, since the indexes are not
// checked here; decode_number guarantees it by cutting the span to the width.
std::optional<double> decode_chunk(ValueType type, std::span<const std::uint16_t> w) {
  auto u32 = [&] { return (std::uint32_t{w[0]} << 16) | w[1]; };
  switch (type) {
    case ValueType::F32:
      return static_cast<double>(std::bit_cast<float>(u32()));
    case ValueType::F64: {
      std::uint64_t bits = (std::uint64_t{w[0]} << 48) | (std::uint64_t{w[1]} << 32) |
                           (std::uint64_t{w[2]} << 16) | std::uint64_t{w[3]};
      return std::bit_cast<double>(bits);
    }
    case ValueType::U16:
      return static_cast<double>(w[0]);
    case ValueType::I16:
      // The cast keeps the bits and changes only their reading: 0xFFFF is 65535 as U16 but -1 as
      // I16.
      return static_cast<double>(static_cast<std::int16_t>(w[0]));
    case ValueType::U32:
      return static_cast<double>(u32());
    case ValueType::I32:
      return static_cast<double>(static_cast<std::int32_t>(u32()));
    case ValueType::String:
      return std::nullopt;
  }
  return std::nullopt;
}

// Where the bytes stop being UTF-8: the length of the invalid sequence and
// the index where it starts, or an incomplete sequence at the end.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Each step advances by the length of the decoded character, so the index in the message is
  // always a byte offset at which a character starts.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    if (c.status == Utf8Status::Truncated)
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (c.status == Utf8Status::Invalid) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.length, i);
    }
    i += c.length;
  }
  return std::nullopt;
}

AppError encode_error(std::string text) {
  return AppError::modbus(std::move(text));
}

}  // namespace

std::optional<double> decode_number(const DataPoint& point, std::span<const std::uint16_t> words) {
  if (point.value_type == ValueType::String || words.size() < point.count) return std::nullopt;
  const std::size_t width = value_type_width(point.value_type);
  // Chunks shorter than the width never decode, so only the first whole one
  // can give the value.
  if (point.count < width) return std::nullopt;
  auto v = decode_chunk(point.value_type, words.first(width));
  if (!v) return std::nullopt;
  // A raw 160 with scale 0.1 gives 16; on an unscaled point the scale field is ignored.
  return *v * (point.scaled ? point.scale : 1.0);
}

std::optional<double> decode_number(const DataPoint& point, const Words& words) {
  return decode_number(point, std::span<const std::uint16_t>(words));
}

std::optional<double> decode_number(const DataPoint& point, const std::optional<Words>& words) {
  if (!words) return std::nullopt;
  return decode_number(point, std::span<const std::uint16_t>(*words));
}

AppResult<std::string> decode_text(std::span<const std::uint16_t> words) {
  std::string bytes;
  bytes.reserve(words.size() * 2);
  for (std::uint16_t w : words) {
    // Zero bytes are dropped wherever they stand, not just at the end, so 0x4100 gives "A". No
    // multi-byte UTF-8 character contains a zero byte, so this cannot split one.
    if (auto hi = static_cast<char>(w >> 8); hi != 0) bytes.push_back(hi);
    if (auto lo = static_cast<char>(w & 0xFF); lo != 0) bytes.push_back(lo);
  }
  if (auto fault = utf8_fault(bytes)) return Err(AppError::modbus("Invalid UTF-8 string: " + *fault));
  return std::string(core::trim_unicode_space(bytes));
}

AppResult<Words> encode_number(const DataPoint& point, double value) {
  if (!std::isfinite(value)) return Err(encode_error("Cannot encode non-finite numeric value"));
  // Scaling comes before rounding and the range check, so the limits apply to the register value:
  // 16 with scale 0.1 is checked and sent as 160.
  if (point.scaled) value /= point.scale;
  Words out;
  // Integers: to the nearest, ties away from zero, then range-checked.
  auto integer = [&](double lo, double hi, const char* name) -> std::optional<AppError> {
    value = std::round(value);
    // The check must precede the casts below, because converting an out-of-range double to an
    // integer is undefined. After rounding, 65535.4 still fits u16 while 65535.5 becomes 65536 and
    // is refused.
    if (!(value >= lo && value <= hi))
      return encode_error(fmt::format("Integer value out of range for {}", name));
    return std::nullopt;
  };
  auto push32 = [&](std::uint32_t bits) {
    // 100000 is 0x000186A0 and goes out as 0x0001, 0x86A0.
    out.push_back(static_cast<std::uint16_t>(bits >> 16));
    out.push_back(static_cast<std::uint16_t>(bits & 0xFFFF));
  };
  switch (point.value_type) {
    case ValueType::F32:
      push32(std::bit_cast<std::uint32_t>(static_cast<float>(value)));
      break;
    case ValueType::F64: {
      auto bits = std::bit_cast<std::uint64_t>(value);
      for (int shift = 48; shift >= 0; shift -= 16) out.push_back(static_cast<std::uint16_t>(bits >> shift));
      break;
    }
    case ValueType::U16:
      if (auto e = integer(0.0, 65535.0, "u16")) return Err(std::move(*e));
      out.push_back(static_cast<std::uint16_t>(value));
      break;
    case ValueType::I16:
      if (auto e = integer(-32768.0, 32767.0, "i16")) return Err(std::move(*e));
      // Passing through the signed type gives the two's complement word, so -1 is sent as 0xFFFF.
      out.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
      break;
    case ValueType::U32:
      if (auto e = integer(0.0, 4294967295.0, "u32")) return Err(std::move(*e));
      push32(static_cast<std::uint32_t>(value));
      break;
    case ValueType::I32:
      if (auto e = integer(-2147483648.0, 2147483647.0, "i32")) return Err(std::move(*e));
      push32(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
      break;
    case ValueType::String:
      return Err(encode_error("Cannot encode string datapoint as numeric"));
  }
  // Stricter than decoding: a U16 point with count 2 can be read from its first word, but is
  // refused here because only one word was built.
  if (out.size() != point.count) {
    return Err(encode_error(fmt::format("Encoded register width {} does not match configured count {}",
                                        out.size(), point.count)));
  }
  return out;
}

}  // namespace corvane::charger_adapters
