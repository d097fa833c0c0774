/*
 * Builds the texts of reader failures in two vocabularies. found_text and the message functions
 * give the technical wording, such as "invalid type: null, expected u16", while owner_value_text,
 * accepts_in_words and ReadFault::phrase give plain words for the same failure. The functions only
 * format what they are handed; the one link between them is the empty-value text, which phrase
 * recognises.
 */
#include "config/io/read_error.hpp"

#include <array>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/secret_name.hpp"
#include "core/text.hpp"

namespace corvane::config {

std::string ReadError::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {

// owner_value_text returns this and ReadFault::phrase compares with it, so both must use the same
// constant.
constexpr std::string_view kEmptyValueText = "an empty value";

std::string float_digits(double value) {
  std::string digits = float_display(value);
  // A whole number gets ".0" to tell it from an integer: 8088 becomes "8088.0". Infinities and NaN
  // are left as they are.
  if (std::isfinite(value) && digits.find('.') == std::string::npos) digits += ".0";
  return digits;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::string ReadFault::phrase(std::string_view accepts_instead) const {
  // An empty `found` marks a withheld value, so the phrase speaks of it without showing it.
  const std::string value = found.empty() ? "the value given" : found;
  std::string takes(accepts_instead);
  // The caller's text wins; otherwise a Name lists its names and other kinds use `accepts`. Kinds
  // that take no value ignore the result.
  if (takes.empty()) takes = kind == Kind::Name ? "one of: " + joined(names) : accepts;
  switch (kind) {
    case Kind::Unknown:
      return {};
    case Kind::Value:
    case Kind::Name:
      // Gives "empty; it takes a whole number from 0 to 65535", since "an empty value is not ..."
      // would read badly. A quoted string never equals the constant, so the text "an empty value"
      // written as a setting is not mistaken for it.
      if (found == kEmptyValueText) return fmt::format("empty; it takes {}", takes);
      return fmt::format("{} is not {}", value, takes);
    case Kind::Missing:
      return "missing, and it has no default";
    case Kind::Unexpected:
      return fmt::format("not a setting here; the settings here are: {}", joined(names));
    case Kind::Twice:
      return "given twice, under two of its names";
  }
  return {};
}

std::string float_found_text(double value) {
  return fmt::format("floating point `{}`", float_digits(value));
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
  // With no names to offer, an unknown field message ends in "expected nothing".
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

// Unlike found_text, this names no type: the integer 99999 is just "99999", and strings keep their
// quotes, so "true" as text differs from the boolean.
std::string owner_value_text(const DocValue& value) {
  switch (value.kind()) {
    case DocValue::Kind::Null:
      return std::string(kEmptyValueText);
    case DocValue::Kind::Bool:
      return value.as_bool() ? "true" : "false";
    case DocValue::Kind::U64:
      return fmt::format("{}", value.as_u64());
    case DocValue::Kind::I64:
      return fmt::format("{}", value.as_i64());
    case DocValue::Kind::F64:
      return float_digits(value.as_f64());
    case DocValue::Kind::String:
      return debug_quoted(value.as_string());
    case DocValue::Kind::Seq:
      return "a list";
    case DocValue::Kind::Map:
      return "a group of settings";
  }
  return std::string(kEmptyValueText);
}

std::string accepts_in_words(std::string_view expected) {
  struct Words {
    std::string_view expected;
    std::string_view words;
  };
  // Keys must match the readers' expected texts letter for letter. A text without a row, such as
  // "i32", is shown to the owner unchanged.
  static constexpr std::array<Words, 12> kWords{{
      {"a boolean", "true or false"},
      {"u8", "a whole number from 0 to 255"},
      {"u16", "a whole number from 0 to 65535"},
      {"u32", "a whole number from 0 to 4294967295"},
      {"u64", "a whole number from 0 up"},
      {"i16", "a whole number from -32768 to 32767"},
      {"f32", "a number"},
      {"f64", "a number"},
      {"a string", "text"},
      {"a sequence", "a list"},
      {"unit", "an empty value"},
      {"map with a single key", "a single name"},
  }};
  for (const auto& w : kWords) {
    if (w.expected == expected) return std::string(w.words);
  }
  // The type name after "struct " varies, so the prefix alone decides and the name is dropped.
  if (expected.starts_with("struct ")) return "a group of settings";
  return std::string(expected);
}

bool names_secret(const KeyPath& at) {
  // The root has no last segment, and back() on an empty vector is undefined.
  if (at.empty()) return false;
  const auto* key = std::get_if<std::string>(&at.segments().back());
  // get_if gives null when the last segment is a position, so the pointer is tested before the
  // name is looked at.
  return key && names_a_secret(*key);
}

}  // namespace corvane::config
