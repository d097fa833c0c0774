/*
 * Reads JSON text step by step, with the caller driving: peek() tells what comes next,
 * begin_object() or begin_array() opens a container, next_key() or next_element() walks it until
 * it closes, and read_scalar() takes a plain value. The methods share the read position pos_, the
 * stack open_ of containers not yet closed, and the running count nodes_. Each value must be read
 * before the next key or element is asked for, since those calls look for a comma or a closing
 * bracket. finish() comes last and refuses leftover text. Faults are returned with a position, not
 * thrown.
 */
#include "core/json_tokenizer.hpp"

#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace corvane {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four UTF-8 bytes; 0xE9, for example, becomes C3 A9. It does not
// check for surrogates, so read_escape() has to refuse or combine them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a well-formed number whose 64-bit value is out of range is too
// large (rather than too small): the decimal exponent of its first
// significant digit.
bool magnitude_is_large(std::string_view number) {
  // Adds the place of the first non-zero digit to the written exponent. 0.001e400 gives -3 + 400 =
  // 397, too large; 1e-400 gives -400, too small. Looking at the exponent alone would misjudge
  // numbers with many leading or trailing zeros.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long digit_exponent = 0;
  bool found = false;
  long long int_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (found || number[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) digit_exponent = int_digits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long k = 0;
    for (; i < number.size() && is_digit(number[i]); ++i, ++k) {
      if (!found && number[i] != '0') {
        found = true;
        // k counts the fraction digits already passed, so the 5 in 0.05 is met at k = 1 and yields
        // -2.
        digit_exponent = -(k + 1);
      }
    }
  }
  long long exp = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    // The index needs no bounds check: read_number() has already made sure that a digit follows
    // the exponent mark and its sign.
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // Further digits are dropped once exp reaches a billion, so an exponent of any length cannot
      // overflow it, and the sign of the sum still decides.
      if (exp < 1'000'000'000) exp = exp * 10 + (number[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return digit_exponent + exp > 0;
}

}  // namespace

std::string_view json_fault_text(JsonFault fault) {
  switch (fault) {
    case JsonFault::EofWhileParsingValue:
    // Both faults read the same to the user but stay distinct values, so code can tell an end
    // after a member's comma from other missing values.
    case JsonFault::EofAfterMemberComma:
      return "EOF while parsing a value";
    case JsonFault::EofWhileParsingString:
      return "EOF while parsing a string";
    case JsonFault::EofWhileParsingList:
      return "EOF while parsing a list";
    case JsonFault::EofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonFault::ExpectedValue:
      return "expected value";
    case JsonFault::ExpectedIdent:
      return "expected ident";
    case JsonFault::ExpectedObjectStart:
      return "expected `{`";
    case JsonFault::ExpectedArrayStart:
      return "expected `[`";
    case JsonFault::ExpectedColon:
      return "expected `:`";
    case JsonFault::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonFault::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonFault::KeyMustBeString:
      return "key must be a string";
    case JsonFault::TrailingComma:
      return "trailing comma";
    case JsonFault::TrailingCharacters:
      return "trailing characters";
    case JsonFault::InvalidNumber:
      return "invalid number";
    case JsonFault::NumberOutOfRange:
      return "number out of range";
    case JsonFault::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonFault::InvalidEscape:
      return "invalid escape";
    case JsonFault::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case JsonFault::LoneTrailingSurrogate:
      return "lone trailing surrogate in hex escape";
    case JsonFault::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonFault::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case JsonFault::RecursionLimitExceeded:
      return "recursion limit exceeded";
    case JsonFault::NodeLimitExceeded:
      return "node limit exceeded";
    case JsonFault::NotInObject:
      return "expected an object";
    case JsonFault::NotInArray:
      return "expected a list";
  }
  return "expected value";
}

void JsonTokenizer::skip_space() {
  while (!at_end() && is_space(text_[pos_])) ++pos_;
}

JsonSyntaxError JsonTokenizer::at_next(JsonFault fault) const {
  // The position counts the offending character as reached: a fault at offset 4 reports 5. At the
  // end of the text there is no such character, so the length itself is reported.
  return {fault, at_end() ? pos_ : pos_ + 1};
}

// Skips white space but takes no part of the token, so it can be repeated freely. The answer rests
// on the first character alone: "nope" is announced as a Literal and fails only in read_literal().
JsonTokenizer::Next JsonTokenizer::peek() {
  skip_space();
  if (at_end()) return Next::End;
  char c = text_[pos_];
  if (c == '{') return Next::Object;
  if (c == '[') return Next::Array;
  if (c == '"') return Next::String;
  if (c == '-' || is_digit(c)) return Next::Number;
  if (c == 't' || c == 'f' || c == 'n') return Next::Literal;
  return Next::Other;
}

JsonSyntaxResult<void> JsonTokenizer::count_node() {
  // Containers, keys and scalars all draw on this budget, so {"a":1} costs three nodes. The check
  // precedes the increment, which lets exactly max_nodes through.
  if (nodes_ >= rules_.max_nodes) return Err(at_next(JsonFault::NodeLimitExceeded));
  ++nodes_;
  return {};
}

JsonSyntaxResult<void> JsonTokenizer::enter(char bracket, JsonFault other) {
  skip_space();
  if (at_end()) return Err(at_next(JsonFault::EofWhileParsingValue));
  if (text_[pos_] != bracket) return Err(at_next(other));
  // Depth is tested before the bracket is taken or counted, so a refused container leaves the
  // position, the stack and the node count as they were. Exactly kMaxJsonDepth containers may be
  // open at once.
  if (open_.size() >= kMaxJsonDepth) return Err(at_next(JsonFault::RecursionLimitExceeded));
  if (auto r = count_node(); !r) return r;
  ++pos_;
  // The second field, `any`, starts false: no comma is expected before the first member or
  // element.
  open_.push_back(Open{bracket == '[', false});
  return {};
}

JsonSyntaxResult<void> JsonTokenizer::begin_object() {
  return enter('{', JsonFault::ExpectedObjectStart);
}

JsonSyntaxResult<void> JsonTokenizer::begin_array() {
  return enter('[', JsonFault::ExpectedArrayStart);
}

// Returns the next key with the position just past its colon, ready for the value. An empty
// optional means that the object has closed and been popped, which differs from a present but
// empty key "".
JsonSyntaxResult<std::optional<std::string>> JsonTokenizer::next_key() {
  if (open_.empty() || open_.back().array) return Err(here(JsonFault::NotInObject));
  skip_space();
  if (at_end()) return Err(at_next(JsonFault::EofWhileParsingObject));
  if (text_[pos_] == '}') {
    ++pos_;
    open_.pop_back();
    return std::optional<std::string>();
  }
  // From the second member on, a comma must come first. In {"a":1,} the comma is taken and the
  // brace after it is reported as a trailing comma, not as the end of the object.
  if (open_.back().any) {
    if (text_[pos_] != ',') return Err(at_next(JsonFault::ExpectedObjectCommaOrEnd));
    ++pos_;
    skip_space();
    if (at_end()) return Err(at_next(JsonFault::EofAfterMemberComma));
    if (text_[pos_] == '}') return Err(at_next(JsonFault::TrailingComma));
  }
  if (text_[pos_] != '"') return Err(at_next(JsonFault::KeyMustBeString));
  if (auto r = count_node(); !r) return Err(std::move(r).error());
  auto key = read_string();
  if (!key) return Err(std::move(key).error());
  skip_space();
  if (at_end()) return Err(at_next(JsonFault::EofWhileParsingObject));
  if (text_[pos_] != ':') return Err(at_next(JsonFault::ExpectedColon));
  ++pos_;
  // Set before the value is read; the next call then finds a comma or brace only if the caller has
  // consumed that value.
  open_.back().any = true;
  return std::optional<std::string>(std::move(*key));
}

// True means that an element should follow and is still unread; false means that the array has
// closed and been popped. The element itself is not examined: for [,1] the first call returns true
// and read_scalar() then reports "expected value" at the comma.
JsonSyntaxResult<bool> JsonTokenizer::next_element() {
  if (open_.empty() || !open_.back().array) return Err(here(JsonFault::NotInArray));
  skip_space();
  if (at_end()) return Err(at_next(JsonFault::EofWhileParsingList));
  if (text_[pos_] == ']') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (open_.back().any) {
    if (text_[pos_] != ',') return Err(at_next(JsonFault::ExpectedListCommaOrEnd));
    ++pos_;
    skip_space();
    // An end right after a comma is a missing value, while an end before one is an unfinished
    // list.
    if (at_end()) return Err(at_next(JsonFault::EofWhileParsingValue));
    if (text_[pos_] == ']') return Err(at_next(JsonFault::TrailingComma));
  }
  open_.back().any = true;
  return true;
}

JsonSyntaxResult<void> JsonTokenizer::finish() {
  skip_space();
  if (!at_end()) return Err(at_next(JsonFault::TrailingCharacters));
  return {};
}

JsonSyntaxResult<JsonScalar> JsonTokenizer::read_scalar() {
  const Next next = peek();
  // Only tokens that are read here are counted. An object or array is refused below without using
  // up a node, since enter() counts it when it is opened.
  if (next == Next::String || next == Next::Number || next == Next::Literal) {
    if (auto r = count_node(); !r) return Err(std::move(r).error());
  }
  switch (next) {
    case Next::End:
      return Err(at_next(JsonFault::EofWhileParsingValue));
    case Next::String: {
      auto s = read_string();
      if (!s) return Err(std::move(s).error());
      JsonScalar v;
      v.kind = JsonScalar::Kind::String;
      v.s = std::move(*s);
      return v;
    }
    case Next::Number:
      return read_number();
    case Next::Literal:
      return read_literal();
    case Next::Object:
    case Next::Array:
    case Next::Other:
      break;
  }
  return Err(at_next(JsonFault::ExpectedValue));
}

JsonSyntaxResult<std::uint32_t> JsonTokenizer::read_hex4() {
  std::uint32_t v = 0;
  // Takes exactly four digits, most significant first: 00e9 gives 233. On a bad digit the position
  // stays on it, so the error points there.
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return Err(at_next(JsonFault::EofWhileParsingString));
    int h = hex_value(text_[pos_]);
    if (h < 0) return Err(at_next(JsonFault::InvalidEscape));
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return v;
}

// After the backslash: one escape, its characters taken.
JsonSyntaxResult<void> JsonTokenizer::read_escape(std::string& out) {
  if (at_end()) return Err(at_next(JsonFault::EofWhileParsingString));
  const char e = text_[pos_];
  if (e != 'u') {
    // The two tables run in parallel: 'n' is at index 5 in kFrom, and index 5 in kTo is the line
    // feed. A new escape must go to the same place in both.
    static constexpr std::string_view kFrom = "\"\\/bfnrt";
    static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    const auto k = kFrom.find(e);
    if (k == std::string_view::npos) return Err(at_next(JsonFault::InvalidEscape));
    out += kTo[k];
    ++pos_;
    return {};
  }
  ++pos_;
  auto cp = read_hex4();
  if (!cp) return Err(std::move(cp).error());
  std::uint32_t code = *cp;
  // A low half cannot begin a pair, so it is refused before the search for a partner starts.
  if (code >= 0xDC00 && code <= 0xDFFF) return Err(here(JsonFault::LoneTrailingSurrogate));
  if (code >= 0xD800 && code <= 0xDBFF) {
    if (at_end() || text_[pos_] != '\\') return Err(here(JsonFault::LoneLeadingSurrogate));
    if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
      return Err(here(JsonFault::UnexpectedEndOfHexEscape));
    pos_ += 2;
    auto low = read_hex4();
    if (!low) return Err(std::move(low).error());
    if (*low < 0xDC00 || *low > 0xDFFF) return Err(here(JsonFault::LoneLeadingSurrogate));
    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, code);
  return {};
}

JsonSyntaxResult<std::string> JsonTokenizer::read_string() {
  // Callers have already seen the quote, so it is skipped without a check.
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (at_end()) return Err(at_next(JsonFault::EofWhileParsingString));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return Err(at_next(JsonFault::ControlCharacterInString));
    ++pos_;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (auto e = read_escape(out); !e) return Err(std::move(e).error());
  }
  // Checked once over the whole decoded string, because a multi-byte character arrives here one
  // byte at a time. With the rule off, the bytes are handed on unchecked.
  if (rules_.utf8_strings && !is_valid_utf8(out)) return Err(here(JsonFault::InvalidUnicodeCodePoint));
  return out;
}

JsonSyntaxResult<JsonScalar> JsonTokenizer::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };
  // At least one digit must come next.
  auto need_digit = [&]() -> JsonSyntaxResult<void> {
    if (at_end()) return Err(at_next(JsonFault::EofWhileParsingValue));
    if (!is_digit(text_[pos_])) return Err(at_next(JsonFault::InvalidNumber));
    return {};
  };
  if (auto r = need_digit(); !r) return Err(std::move(r).error());
  if (text_[pos_] == '0') {
    ++pos_;
    // When leading zeros are not refused, the number still ends after the 0: "012" yields 0 and
    // leaves "12" for the next call to stumble on.
    if (rules_.refuse_leading_zeros && !at_end() && is_digit(text_[pos_])) {
      return Err(at_next(JsonFault::InvalidNumber));
    }
  } else {
    digits();
  }
  bool is_float = false;
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (auto r = need_digit(); !r) return Err(std::move(r).error());
    digits();
    is_float = true;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto r = need_digit(); !r) return Err(std::move(r).error());
    digits();
    is_float = true;
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  const char* first = number.data();
  const char* last = number.data() + number.size();
  JsonScalar v;
  if (!is_float) {
    // The sign picks the integer type, so 18446744073709551615 still fits as UInt while one more
    // falls through to Float. "-0" becomes the Int 0 and loses its sign; "-0.0" keeps it as a
    // Float.
    if (negative && std::from_chars(first, last, v.i).ec == std::errc()) {
      v.kind = JsonScalar::Kind::Int;
      return v;
    }
    if (!negative && std::from_chars(first, last, v.u).ec == std::errc()) {
      v.kind = JsonScalar::Kind::UInt;
      return v;
    }
  }
  // A float, or an integer beyond the 64-bit integers.
  v.kind = JsonScalar::Kind::Float;
  const auto res = std::from_chars(first, last, v.f, std::chars_format::general);
  // from_chars reports the same error for overflow and underflow and leaves v.f unset, so the text
  // has to tell them apart: 1e400 is refused, -1e-400 becomes -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_is_large(number)) return Err(here(JsonFault::NumberOutOfRange));
    v.f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(v.f)) {
    return Err(here(JsonFault::NumberOutOfRange));
  }
  return v;
}

JsonSyntaxResult<JsonScalar> JsonTokenizer::read_literal() {
  static constexpr std::string_view kTrue = "true", kFalse = "false", kNull = "null";
  // Relies on peek() having seen t, f or n, since whatever is not t or f is taken for null.
  const std::string_view word = text_[pos_] == 't' ? kTrue : text_[pos_] == 'f' ? kFalse : kNull;
  // Comparing letter by letter puts the error on the first wrong one: "trux" fails at the x, "tru"
  // at the end of the text. Letters after a complete word are left unread.
  for (char expected : word) {
    if (at_end()) return Err(at_next(JsonFault::EofWhileParsingValue));
    if (text_[pos_] != expected) return Err(at_next(JsonFault::ExpectedIdent));
    ++pos_;
  }
  JsonScalar v;
  // For null, v is returned as default-constructed.
  if (word != kNull) {
    v.kind = JsonScalar::Kind::Bool;
    v.b = word == kTrue;
  }
  return v;
}

}  // namespace corvane
