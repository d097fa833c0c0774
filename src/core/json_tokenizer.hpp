// The strict JSON reader (RFC 8259) under every JSON reader of the service:
// it walks one value through its objects, arrays and scalars, and tells
// each fault by its kind and the place in the text where it stands.
//
// The readers above it judge what they read and report faults their own
// way: the configuration's with the key path and line:column counted in
// characters (config/io/json_text.hpp), the stored files' with line:column
// counted in bytes (persistence/json_reader.hpp).
//
// - White space is space, tab, line feed and carriage return.
// - Numbers: integers are held as unsigned (from 0) or signed (negative)
//   64-bit values, larger ones as 64-bit floats; a number with a fraction or
//   an exponent is a float; a float beyond the 64-bit range is refused
//   (NumberOutOfRange), one too small becomes 0.
// - Strings have no raw control characters; escapes follow JSON, surrogate
//   pairs included.
// - Arrays and objects nest at most kMaxJsonDepth deep, and one text holds
//   at most kMaxJsonNodes values and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane {

// The deepest nesting of objects and arrays that the service reads and
// writes; the top-level container counts as one.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The most nodes one text may hold: every value (object, array, scalar) and
// every object key counts one, as the YAML reader counts its nodes. A reader
// that builds a tree keeps some 40 bytes and more for each, so a body of
// "[0,0,0,..." would otherwise cost its tree twenty times its own size.
inline constexpr std::size_t kMaxJsonNodes = 200000;

enum class JsonFault : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingString,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofAfterMemberComma,  // an object's "," and then the end of the text
  ExpectedValue,
  ExpectedIdent,
  ExpectedObjectStart,  // begin_object() before something else
  ExpectedArrayStart,   // begin_array() before something else
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterInString,
  InvalidEscape,
  LoneLeadingSurrogate,
  LoneTrailingSurrogate,
  // A leading surrogate followed by "\" without "u"; placed after the
  // surrogate's escape.
  UnexpectedEndOfHexEscape,
  InvalidUnicodeCodePoint,
  RecursionLimitExceeded,
  NodeLimitExceeded,  // more than Rules::max_nodes values and keys
  NotInObject,        // next_key() outside an object
  NotInArray,         // next_element() outside an array
};

// The fault's text as serde_json words it ("EOF while parsing a value");
// EofAfterMemberComma is "EOF while parsing a value" and
// UnexpectedEndOfHexEscape "unexpected end of hex escape".
std::string_view json_fault_text(JsonFault fault);

struct JsonSyntaxError {
  JsonFault fault = JsonFault::ExpectedValue;
  // How much of the text lies before the place of the fault: through the
  // offending character, or the whole text at its end.
  std::size_t offset = 0;
};

template <class T>
using JsonSyntaxResult = Result<T, JsonSyntaxError>;

// A value that is neither object nor array.
struct JsonScalar {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;
};

class JsonTokenizer {
 public:
  // Where the readers differ in what they accept.
  struct Rules {
    // Strings must be valid UTF-8 (InvalidUnicodeCodePoint, placed after the
    // closing quote). Off where the caller checks the whole text first.
    bool utf8_strings = false;
    // A digit after a leading zero is InvalidNumber ("01"). Off, the zero
    // ends the number and the digit is what follows it.
    bool refuse_leading_zeros = true;
    // Values and keys one text may hold (NodeLimitExceeded, placed at the
    // first character of the one beyond).
    std::size_t max_nodes = kMaxJsonNodes;
  };

  JsonTokenizer(std::string_view text, Rules rules) : text_(text), rules_(rules) {}

  // The kind of the next value, told by its first character after white
  // space (nothing is consumed but the white space).
  enum class Next : std::uint8_t { Object, Array, String, Number, Literal, End, Other };
  Next peek();

  // How much of the text has been read.
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Walks an object: begin_object takes its "{"; next_key then gives each
  // member's key with its ":" taken, after which the caller reads the value,
  // and nullopt once the closing "}" has been taken.
  JsonSyntaxResult<void> begin_object();
  JsonSyntaxResult<std::optional<std::string>> next_key();

  // Walks an array: next_element says whether another element follows (the
  // caller then reads it) and takes the closing "]" when none does.
  JsonSyntaxResult<void> begin_array();
  JsonSyntaxResult<bool> next_element();

  // Reads the next value, which must not be an object or an array.
  JsonSyntaxResult<JsonScalar> read_scalar();

  // Only white space may be left (TrailingCharacters).
  JsonSyntaxResult<void> finish();

 private:
  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  // A fault at the character about to be read, or at the end of the text.
  JsonSyntaxError at_next(JsonFault fault) const;
  JsonSyntaxError here(JsonFault fault) const { return {fault, pos_}; }
  JsonSyntaxResult<void> enter(char bracket, JsonFault other);
  // Counts one node that begins at the next character.
  JsonSyntaxResult<void> count_node();

  JsonSyntaxResult<std::string> read_string();
  JsonSyntaxResult<void> read_escape(std::string& out);
  JsonSyntaxResult<std::uint32_t> read_hex4();
  JsonSyntaxResult<JsonScalar> read_number();
  JsonSyntaxResult<JsonScalar> read_literal();

  std::string_view text_;
  Rules rules_;
  std::size_t pos_ = 0;
  std::size_t nodes_ = 0;
  // One entry per open container: whether it is an array, and whether an
  // element or member has been read in it.
  struct Open {
    bool array = false;
    bool any = false;
  };
  std::vector<Open> open_;
};

}  // namespace corvane
