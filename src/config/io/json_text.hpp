// A strict reader of JSON text (RFC 8259) for request bodies and small files
// whose faults are shown with their place in the text.
//
// Values can be taken whole (read_value gives a document tree whose objects
// keep their members in the order of the text, repeats included, so that a
// record reader can refuse a repeated key) or walked member by member
// (begin_object/next_key, begin_array/next_element), so that a record reader
// can judge an entry as soon as it has been read.
//
// Every error carries the key path given by the caller, extended into the
// values read whole, and the position at which reading stood: for a fault
// of the text the offending character (or the end of the text), otherwise
// the last character read.
//
// The syntax is core/json_tokenizer.hpp's; here strings must also be valid
// UTF-8, and a number ends after a leading zero ("01" is 0 and then the
// trailing "1"). Columns count characters, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"
#include "core/json_tokenizer.hpp"

namespace corvane::config {

class JsonTextReader {
 public:
  static constexpr std::size_t kMaxDepth = kMaxJsonDepth;

  explicit JsonTextReader(std::string_view text)
      : tokens_(text, JsonTokenizer::Rules{.utf8_strings = true, .refuse_leading_zeros = false}) {}

  // The kind of the next value, told by its first character after white
  // space (nothing is consumed but the white space).
  using Next = JsonTokenizer::Next;
  Next peek() { return tokens_.peek(); }

  // Where reading stands: the last character read.
  TextPosition position() const;
  // An error with `path` at the current position.
  ReadError error(std::string message, const KeyPath& path) const;
  // Gives an error without a position the current one.
  ReadError with_position(ReadError e) const;

  // Reads the next value whole.
  ReadResult<DocValue> read_value(const KeyPath& path);

  // Walks an object: begin_object takes its "{"; next_key then gives each
  // member's key with its ":" taken, after which the caller reads the value,
  // and nullopt once the closing "}" has been taken.
  ReadResult<void> begin_object(const KeyPath& path);
  ReadResult<std::optional<std::string>> next_key(const KeyPath& path);

  // Walks an array: next_element says whether another element follows (the
  // caller then reads it) and takes the closing "]" when none does.
  ReadResult<void> begin_array(const KeyPath& path);
  ReadResult<bool> next_element(const KeyPath& path);

  // Only white space may be left ("trailing characters").
  ReadResult<void> finish(const KeyPath& path);

 private:
  TextPosition position_of(std::size_t end) const;
  ReadError report(const JsonSyntaxError& e, const KeyPath& path) const;
  template <class T>
  ReadResult<T> checked(JsonSyntaxResult<T> r, const KeyPath& path) const;
  ReadResult<DocValue> parse_value(KeyPath& path);

  JsonTokenizer tokens_;
};

}  // namespace corvane::config
