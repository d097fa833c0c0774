#include "config/io/read_error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/text.hpp"

namespace corvane::config {

std::string ReadError::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string float_found_text(double value) {
  std::string digits = float_display(value);
  if (std::isfinite(value) && digits.find('.') == std::string::npos) digits += ".0";
  return fmt::format("floating point `{}`", digits);
}

std::string string_found_text(std::string_view text) {
  return "string " + debug_quoted(text);
}

std::string found_text(const DocValue& value) {
  switch (value.kind()) {
    case DocValue::Kind::Null:
      return "null";
    case DocValue::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case DocValue::Kind::U64:
      return fmt::format("integer `{}`", value.as_u64());
    case DocValue::Kind::I64:
      return fmt::format("integer `{}`", value.as_i64());
    case DocValue::Kind::F64:
      return float_found_text(value.as_f64());
    case DocValue::Kind::String:
      return string_found_text(value.as_string());
    case DocValue::Kind::Seq:
      return "sequence";
    case DocValue::Kind::Map:
      return "map";
  }
  return "null";
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(keys));
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

std::string value_invalid_type(const DocValue& value, std::string_view expected) {
  return invalid_type_message(found_text(value), expected);
}

}  // namespace corvane::config
