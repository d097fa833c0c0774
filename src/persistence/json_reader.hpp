// A strict reader for the JSON files of the service. It reads one value
// step by step, so that a record reader can check each member as it comes
// and report the line and column of a fault:
//
//   JsonReader r(text);
//   if (auto b = r.begin_object("struct PersistentState"); !b) ...
//   for (;;) {
//     auto key = r.next_key();            // nullopt after the closing brace
//     ...
//     auto mode = r.read_u32();
//   }
//   r.finish();                           // only white space may follow
//
// Refused: malformed JSON (core/json_tokenizer.hpp), a key given twice in
// one object, integers where they do not fit, anything after the value. The
// text must be valid UTF-8 (callers check it first). Faults are placed by
// line and by column in bytes, in serde_json's words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_tokenizer.hpp"
#include "core/result.hpp"

namespace corvane::persistence {

struct JsonReadError {
  std::string message;  // for example "missing field `mode`"
  std::size_t line = 1;
  std::size_t column = 0;

  // "missing field `mode` at line 1 column 2".
  std::string to_string() const;
};

template <class T>
using JsonRead = Result<T, JsonReadError>;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : tokens_(text, JsonTokenizer::Rules{.utf8_strings = false, .refuse_leading_zeros = true}) {}

  // Enters an object; `expected` names what was expected when the next value
  // is something else ("invalid type: integer `5`, expected <expected>").
  JsonRead<void> begin_object(std::string_view expected);
  // The next member's key (its colon consumed), or nullopt once the object
  // has ended.
  JsonRead<std::optional<std::string>> next_key();
  JsonRead<void> begin_array(std::string_view expected);
  // True when another element follows; false once the array has ended.
  JsonRead<bool> next_element();

  // Whether the next value is null (nothing is consumed).
  bool next_is_null();
  // Whether the next value is an array (nothing is consumed).
  bool next_is_array();
  JsonRead<void> read_null();
  JsonRead<std::uint32_t> read_u32();
  JsonRead<std::uint64_t> read_u64();
  JsonRead<bool> read_bool();
  // Any number, integers converted.
  JsonRead<double> read_f64(std::string_view expected = "f64");
  // Null gives nullopt.
  JsonRead<std::optional<double>> read_optional_f64();
  JsonRead<std::string> read_string(std::string_view expected = "a string");
  // Any value; objects order their keys by bytes.
  JsonRead<nlohmann::json> read_value();
  JsonRead<void> skip_value();
  // Succeeds when only white space is left.
  JsonRead<void> finish();

  // An error at the current position.
  JsonReadError error(std::string message) const;
  // "duplicate field `{}`" and "missing field `{}`".
  JsonReadError duplicate_field(std::string_view key) const;
  JsonReadError missing_field(std::string_view key) const;

  // The members of an object already begun, up to its end: for a member
  // named names[i], `read_member(i)` reads its value; a second member of the
  // same name is a duplicate, members of other names are skipped. Returns
  // which names appeared.
  JsonRead<std::vector<bool>> read_members(std::span<const std::string_view> names,
                                           const std::function<JsonRead<void>(std::size_t)>& read_member);

 private:
  // A scalar, or the start of an object ("map") or array ("sequence"),
  // which is not taken.
  struct Token {
    enum class Kind { Scalar, ObjectStart, ArrayStart };
    Kind kind = Kind::Scalar;
    JsonScalar scalar;
  };

  JsonRead<Token> next_token();
  JsonReadError error_at(std::string message, std::size_t offset) const;
  JsonReadError syntax_error(const JsonSyntaxError& e) const;
  template <class T>
  JsonRead<T> syntax(JsonSyntaxResult<T> r) const;
  JsonReadError invalid_type(const Token& t, std::string_view expected) const;
  JsonReadError invalid_value(const Token& t, std::string_view expected) const;
  static std::string describe(const Token& t);
  JsonRead<void> enter(bool array, std::string_view expected);
  JsonRead<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonRead<nlohmann::json> read_object();
  JsonRead<nlohmann::json> read_array();

  JsonTokenizer tokens_;
};

}  // namespace corvane::persistence
