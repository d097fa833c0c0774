// The error value of the configuration readers and the texts it carries.
//
// A reader gives its record or exactly one error. The message is the whole
// error ("invalid type: null, expected u16"); callers put their own words in
// front of it. The JSON road also records the key path of the failure. The
// document readers describe the failure once more in an owner's words
// (ReadFault), for the answers and pages that show it to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A reader's failure in an owner's words: the whole place of the value
// (inside a charger's settings or the flattened Auto-mode keys too, where
// the key path stops at the section), what was found there and what the
// place takes. A secret's value is never kept.
struct ReadFault {
  enum class Kind : std::uint8_t {
    Unknown,     // nothing beyond the message
    Value,       // a value the place does not take
    Name,        // a name outside the names the place takes
    Missing,     // a required setting left out
    Unexpected,  // a setting the place does not have
    Twice,       // a setting given twice (under a second name)
  };
  Kind kind = Kind::Unknown;
  KeyPath at;  // the value's place; for Missing, Unexpected and Twice the setting's
  // Value, Name: the value as written (99999, "teslacharger", 8088.0, an
  // empty value, a list, a group of settings); empty for a secret.
  std::string found;
  std::string accepts;             // Value: "a whole number from 0 to 65535", "true or false", ...
  std::vector<std::string> names;  // Name: the names taken; Unexpected: the settings there

  // The failure as a phrase that follows the place ("web.port: ..."), as
  // 99999 is not a whole number from 0 to 65535; "teslacharger" is not one
  // of: dummy, alfen; missing, and it has no default. `accepts_instead`
  // replaces what a Value or Name place takes, where the caller knows it
  // better (the settings schema's range or choices). Empty for Unknown.
  std::string phrase(std::string_view accepts_instead = {}) const;

  friend bool operator==(const ReadFault&, const ReadFault&) = default;
};

struct ReadError {
  std::string message;
  KeyPath path;                          // empty unless the reader tracks paths
  std::optional<TextPosition> position;  // set by the readers of JSON text
  ReadFault fault;                       // set by the document readers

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

// A value as an owner wrote it: 99999, -1, 8088.0, true, "abc", an empty
// value, a list, a group of settings.
std::string owner_value_text(const DocValue& value);
// What a type's expected text takes in an owner's words: "u16" a whole
// number from 0 to 65535, "a boolean" true or false, "a string" text, "a
// sequence" a list, "struct ..." a group of settings, ...; other texts as
// they are.
std::string accepts_in_words(std::string_view expected);
// Whether the place holds a secret (its last key names one, see
// names_a_secret), whose value no answer repeats.
bool names_secret(const KeyPath& at);

}  // namespace corvane::config
