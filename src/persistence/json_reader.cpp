/*
 * Pulls JSON values off the tokenizer one at a time and turns its faults, and mismatches of type
 * or range, into errors with line and column. The typed readers take a token through next_token
 * and check its kind, while read_value recurses through read_object and read_array to build a
 * whole tree. They share the single position in tokens_, so the calls must follow the text: begin,
 * then next_key or next_element before each value, then finish. Lines are counted when an error is
 * made, so reading itself keeps no line count.
 */
#include "persistence/json_reader.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/float_text.hpp"

namespace corvane::persistence {

std::string JsonReadError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonReadError JsonReader::error_at(std::string message, std::size_t offset) const {
  const std::string_view text = tokens_.text();
  JsonReadError e;
  e.message = std::move(message);
  const std::size_t end = std::min(offset, text.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = end - line_start;
  return e;
}

JsonReadError JsonReader::error(std::string message) const {
  return error_at(std::move(message), tokens_.offset());
}

// Two faults get other words than json_fault_text and one is moved; the rest pass through
// unchanged.
JsonReadError JsonReader::syntax_error(const JsonSyntaxError& e) const {
  switch (e.fault) {
    case JsonFault::EofAfterMemberComma:
      return error_at("EOF while parsing an object", e.offset);
    case JsonFault::LoneTrailingSurrogate:
      return error_at("invalid unicode code point", e.offset);
    case JsonFault::UnexpectedEndOfHexEscape:
      // Placed after the "\" and the character that is not "u".
      return error_at(std::string(json_fault_text(e.fault)), e.offset + 2);
    default:
      return error_at(std::string(json_fault_text(e.fault)), e.offset);
  }
}

template <class T>
JsonRead<T> JsonReader::syntax(JsonSyntaxResult<T> r) const {
  if (!r) return Err(syntax_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

JsonReadError JsonReader::duplicate_field(std::string_view key) const {
  return error(fmt::format("duplicate field `{}`", key));
}

JsonReadError JsonReader::missing_field(std::string_view key) const {
  return error(fmt::format("missing field `{}`", key));
}

// Call it after begin_object. The returned flags run parallel to names, so the caller can raise
// missing_field for those still false.
JsonRead<std::vector<bool>> JsonReader::read_members(
    std::span<const std::string_view> names, const std::function<JsonRead<void>(std::size_t)>& read_member) {
  std::vector<bool> seen(names.size(), false);
  for (;;) {
    auto key = next_key();
    if (!key) return Err(std::move(key).error());
    // An empty optional is the end of the object; a member whose key is the empty string is still
    // a member and goes on.
    if (!*key) return seen;
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == **key) index = i;
    }
    if (index == names.size()) {
      // The value must be consumed even if unwanted, or next_key would start at it instead of at
      // the next member.
      if (auto skipped = skip_value(); !skipped) return Err(std::move(skipped).error());
      continue;
    }
    if (seen[index]) return Err(duplicate_field(**key));
    seen[index] = true;
    // read_member must take exactly this member's value, leaving the tokenizer ready for next_key.
    if (auto read = read_member(index); !read) return Err(std::move(read).error());
  }
}

std::string JsonReader::describe(const Token& t) {
  if (t.kind == Token::Kind::ObjectStart) return "map";
  if (t.kind == Token::Kind::ArrayStart) return "sequence";
  const JsonScalar& v = t.scalar;
  switch (v.kind) {
    case JsonScalar::Kind::Null:
      return "null";
    case JsonScalar::Kind::Bool:
      return fmt::format("boolean `{}`", v.b);
    case JsonScalar::Kind::UInt:
      return fmt::format("integer `{}`", v.u);
    case JsonScalar::Kind::Int:
      return fmt::format("integer `{}`", v.i);
    case JsonScalar::Kind::Float:
      return fmt::format("floating point `{}`", float_display(v.f));
    case JsonScalar::Kind::String:
      return fmt::format("string \"{}\"", v.s);
  }
  return "value";
}

JsonReadError JsonReader::invalid_type(const Token& t, std::string_view expected) const {
  // An object or array found is placed after its bracket.
  const std::size_t bracket = t.kind == Token::Kind::Scalar ? 0 : 1;
  return error_at(fmt::format("invalid type: {}, expected {}", describe(t), expected),
                  tokens_.offset() + bracket);
}

JsonReadError JsonReader::invalid_value(const Token& t, std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(t), expected));
}

// Consumes a scalar but leaves a bracket in place, so a caller that gets ObjectStart or ArrayStart
// has not entered anything.
JsonRead<JsonReader::Token> JsonReader::next_token() {
  Token t;
  switch (tokens_.peek()) {
    case JsonTokenizer::Next::Object:
      t.kind = Token::Kind::ObjectStart;
      return t;
    case JsonTokenizer::Next::Array:
      t.kind = Token::Kind::ArrayStart;
      return t;
    default:
      break;
  }
  auto scalar = syntax(tokens_.read_scalar());
  if (!scalar) return Err(std::move(scalar).error());
  t.scalar = std::move(*scalar);
  return t;
}

JsonRead<void> JsonReader::enter(bool array, std::string_view expected) {
  if (tokens_.peek() == (array ? JsonTokenizer::Next::Array : JsonTokenizer::Next::Object)) {
    return syntax(array ? tokens_.begin_array() : tokens_.begin_object());
  }
  // The wanted bracket is absent; the token is read just to name what stands there, or to return
  // its syntax fault.
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  return Err(invalid_type(*t, expected));
}

JsonRead<void> JsonReader::begin_object(std::string_view expected) {
  return enter(false, expected);
}

JsonRead<void> JsonReader::begin_array(std::string_view expected) {
  return enter(true, expected);
}

JsonRead<std::optional<std::string>> JsonReader::next_key() {
  return syntax(tokens_.next_key());
}

JsonRead<bool> JsonReader::next_element() {
  return syntax(tokens_.next_element());
}

bool JsonReader::next_is_null() {
  // The Literal check must come first, as it shows that there is a character at the offset to
  // index. The first letter alone decides, so a misspelt null is left for read_null to refuse.
  return tokens_.peek() == JsonTokenizer::Next::Literal && tokens_.text()[tokens_.offset()] == 'n';
}

bool JsonReader::next_is_array() {
  return tokens_.peek() == JsonTokenizer::Next::Array;
}

JsonRead<void> JsonReader::read_null() {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind != Token::Kind::Scalar || t->scalar.kind != JsonScalar::Kind::Null) {
    return Err(invalid_type(*t, "null"));
  }
  return {};
}

// An integer outside 0 to max is an invalid value, while a float or another kind is an invalid
// type. With max 4294967295, both 4294967296 and -1 are invalid values.
JsonRead<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind == Token::Kind::Scalar) {
    const JsonScalar& v = t->scalar;
    switch (v.kind) {
      case JsonScalar::Kind::UInt:
        if (v.u <= max) return v.u;
        return Err(invalid_value(*t, expected));
      case JsonScalar::Kind::Int:
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (v.i >= 0 && static_cast<std::uint64_t>(v.i) <= max) return static_cast<std::uint64_t>(v.i);
        return Err(invalid_value(*t, expected));
      default:
        break;
    }
  }
  return Err(invalid_type(*t, expected));
}

JsonRead<std::uint32_t> JsonReader::read_u32() {
  auto v = read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return Err(std::move(v).error());
  return static_cast<std::uint32_t>(*v);
}

JsonRead<std::uint64_t> JsonReader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonRead<bool> JsonReader::read_bool() {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind != Token::Kind::Scalar || t->scalar.kind != JsonScalar::Kind::Bool) {
    return Err(invalid_type(*t, "a boolean"));
  }
  return t->scalar.b;
}

JsonRead<double> JsonReader::read_f64(std::string_view expected) {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind == Token::Kind::Scalar) {
    const JsonScalar& v = t->scalar;
    switch (v.kind) {
      case JsonScalar::Kind::UInt:
        // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(v.u);
      case JsonScalar::Kind::Int:
        return static_cast<double>(v.i);
      case JsonScalar::Kind::Float:
        return v.f;
      default:
        break;
    }
  }
  return Err(invalid_type(*t, expected));
}

JsonRead<std::optional<double>> JsonReader::read_optional_f64() {
  // The null has to be seen before read_f64, which would consume it and fail with an invalid type.
  if (next_is_null()) {
    if (auto r = read_null(); !r) return Err(std::move(r).error());
    return std::optional<double>();
  }
  auto v = read_f64();
  if (!v) return Err(std::move(v).error());
  return std::optional<double>(*v);
}

JsonRead<std::string> JsonReader::read_string(std::string_view expected) {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind != Token::Kind::Scalar || t->scalar.kind != JsonScalar::Kind::String) {
    return Err(invalid_type(*t, expected));
  }
  return std::move(t->scalar.s);
}

JsonRead<nlohmann::json> JsonReader::read_object() {
  if (auto r = begin_object("a map"); !r) return Err(std::move(r).error());
  nlohmann::json obj = nlohmann::json::object();
  for (;;) {
    auto key = next_key();
    if (!key) return Err(std::move(key).error());
    if (!*key) return obj;
    // Checked here because emplace would silently keep the first value; the second key is an
    // error, raised before its value is read.
    if (obj.contains(**key)) return Err(error(fmt::format("duplicate key `{}`", **key)));
    auto v = read_value();
    if (!v) return Err(std::move(v).error());
    obj.emplace(std::move(**key), std::move(*v));
  }
}

JsonRead<nlohmann::json> JsonReader::read_array() {
  if (auto r = begin_array("a sequence"); !r) return Err(std::move(r).error());
  nlohmann::json arr = nlohmann::json::array();
  for (;;) {
    auto more = next_element();
    if (!more) return Err(std::move(more).error());
    if (!*more) return arr;
    auto v = read_value();
    if (!v) return Err(std::move(v).error());
    arr.push_back(std::move(*v));
  }
}

JsonRead<nlohmann::json> JsonReader::read_value() {
  switch (tokens_.peek()) {
    case JsonTokenizer::Next::Object:
      return read_object();
    case JsonTokenizer::Next::Array:
      return read_array();
    default:
      break;
  }
  auto v = syntax(tokens_.read_scalar());
  if (!v) return Err(std::move(v).error());
  // UInt and Int stay distinct in the tree, so unsigned values above the int64 range remain exact.
  switch (v->kind) {
    case JsonScalar::Kind::Null:
      return nlohmann::json(nullptr);
    case JsonScalar::Kind::Bool:
      return nlohmann::json(v->b);
    case JsonScalar::Kind::UInt:
      return nlohmann::json(v->u);
    case JsonScalar::Kind::Int:
      return nlohmann::json(v->i);
    case JsonScalar::Kind::Float:
      return nlohmann::json(v->f);
    case JsonScalar::Kind::String:
      return nlohmann::json(std::move(v->s));
  }
  return Err(error("expected value"));
}

// Builds the whole value and drops it, so a skipped member meets the same checks as one that is
// kept, duplicate keys inside it included.
JsonRead<void> JsonReader::skip_value() {
  auto v = read_value();
  if (!v) return Err(std::move(v).error());
  return {};
}

JsonRead<void> JsonReader::finish() {
  return syntax(tokens_.finish());
}

}  // namespace corvane::persistence
