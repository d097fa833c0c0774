// The error value of the configuration readers and the texts it carries.
//
// A reader gives its record or exactly one error. The message is the whole
// error ("invalid type: null, expected u16"); callers put their own words in
// front of it. The JSON road also records the key path of the failure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "core/result.hpp"

namespace corvane::config {

// A place in a text: the line counted from 1 and, on it, the number of
// characters read so far (so the column of the last character read, 0 at the
// start of a line).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;

  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct ReadError {
  std::string message;
  KeyPath path;                          // empty unless the reader tracks paths
  std::optional<TextPosition> position;  // set by the readers of JSON text

  // The message, followed by " at line <L> column <C>" when it has a position.
  std::string to_string() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// How an error names the value it found: "null", "boolean `true`",
// "integer `-5`", "floating point `10.0`", "string \"abc\"", "sequence",
// "map".
std::string found_text(const DocValue& value);
// "floating point `{}`" with the shortest form of the 64-bit value, a whole
// number with ".0"; no exponent.
std::string float_found_text(double value);
// "string " and the text in double quotes with special characters escaped.
std::string string_found_text(std::string_view text);

// A list of names as the errors print it: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// The message texts.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// The invalid-type message for a document value and an expected text.
std::string value_invalid_type(const DocValue& value, std::string_view expected);

}  // namespace corvane::config
