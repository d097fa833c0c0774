#include "persistence/json_reader.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "persistence/json_text.hpp"

namespace corvane::persistence {

namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a well-formed number text that does not fit a double is too large
// (rather than too small): the sign of its decimal magnitude.
bool overflows(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long magnitude = 0;
  bool seen_nonzero = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (seen_nonzero) continue;
      if (t[i] != '0') {
        seen_nonzero = true;
      } else {
        --magnitude;
      }
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    long long e = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (e < 1'000'000'000) e = e * 10 + (t[i] - '0');
    }
    magnitude += neg ? -e : e;
  }
  return magnitude > 0;
}

}  // namespace

std::string JsonReadError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonReadError JsonReader::error(std::string message) const {
  JsonReadError e;
  e.message = std::move(message);
  std::size_t end = std::min(pos_, text_.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = end - line_start;
  return e;
}

JsonReadError JsonReader::duplicate_field(std::string_view key) const {
  return error(fmt::format("duplicate field `{}`", key));
}

JsonReadError JsonReader::missing_field(std::string_view key) const {
  return error(fmt::format("missing field `{}`", key));
}

JsonRead<std::vector<bool>> JsonReader::read_members(
    std::span<const std::string_view> names, const std::function<JsonRead<void>(std::size_t)>& read_member) {
  std::vector<bool> seen(names.size(), false);
  for (;;) {
    auto key = next_key();
    if (!key) return Err(std::move(key).error());
    if (!*key) return seen;
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == **key) index = i;
    }
    if (index == names.size()) {
      if (auto skipped = skip_value(); !skipped) return Err(std::move(skipped).error());
      continue;
    }
    if (seen[index]) return Err(duplicate_field(**key));
    seen[index] = true;
    if (auto read = read_member(index); !read) return Err(std::move(read).error());
  }
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

std::string JsonReader::describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::Null:
      return "null";
    case Token::Kind::Bool:
      return fmt::format("boolean `{}`", t.b);
    case Token::Kind::UInt:
      return fmt::format("integer `{}`", t.u);
    case Token::Kind::Int:
      return fmt::format("integer `{}`", t.i);
    case Token::Kind::Float:
      return fmt::format("floating point `{}`", float_display(t.f));
    case Token::Kind::String:
      return fmt::format("string \"{}\"", t.s);
    case Token::Kind::ObjectStart:
      return "map";
    case Token::Kind::ArrayStart:
      return "sequence";
  }
  return "value";
}

JsonReadError JsonReader::invalid_type(const Token& t, std::string_view expected) {
  if (t.kind == Token::Kind::ObjectStart || t.kind == Token::Kind::ArrayStart) ++pos_;
  return error(fmt::format("invalid type: {}, expected {}", describe(t), expected));
}

JsonReadError JsonReader::invalid_value(const Token& t, std::string_view expected) {
  return error(fmt::format("invalid value: {}, expected {}", describe(t), expected));
}

JsonRead<void> JsonReader::lex_literal(std::string_view word) {
  for (char w : word) {
    int c = peek();
    if (c < 0) return Err(error("EOF while parsing a value"));
    ++pos_;
    if (c != static_cast<unsigned char>(w)) return Err(error("expected ident"));
  }
  return {};
}

JsonRead<JsonReader::Token> JsonReader::lex_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  auto bad = [&]() -> JsonReadError {
    if (peek() < 0) return error("EOF while parsing a value");
    ++pos_;
    return error("invalid number");
  };
  int c = peek();
  if (c == '0') {
    ++pos_;
    if (is_digit(peek())) {
      ++pos_;
      return Err(error("invalid number"));
    }
  } else if (is_digit(c)) {
    while (is_digit(peek())) ++pos_;
  } else {
    return Err(bad());
  }
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    is_float = true;
    if (!is_digit(peek())) return Err(bad());
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    is_float = true;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return Err(bad());
    while (is_digit(peek())) ++pos_;
  }
  std::string_view t = text_.substr(start, pos_ - start);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  Token tok;
  if (!is_float) {
    if (!negative) {
      auto r = std::from_chars(first, last, tok.u);
      if (r.ec == std::errc() && r.ptr == last) {
        tok.kind = Token::Kind::UInt;
        return tok;
      }
    } else {
      auto r = std::from_chars(first, last, tok.i);
      if (r.ec == std::errc() && r.ptr == last) {
        tok.kind = Token::Kind::Int;
        return tok;
      }
    }
  }
  tok.kind = Token::Kind::Float;
  auto r = std::from_chars(first, last, tok.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(t)) return Err(error("number out of range"));
    tok.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return Err(error("invalid number"));
  }
  return tok;
}

JsonRead<unsigned> JsonReader::lex_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    int c = peek();
    if (c < 0) return Err(error("EOF while parsing a string"));
    ++pos_;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Err(error("invalid escape"));
    }
    v = v * 16 + d;
  }
  return v;
}

JsonRead<std::string> JsonReader::lex_string() {
  std::string out;
  for (;;) {
    int c = peek();
    if (c < 0) return Err(error("EOF while parsing a string"));
    ++pos_;
    if (c == '"') return out;
    if (c < 0x20) return Err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int e = peek();
    if (e < 0) return Err(error("EOF while parsing a string"));
    ++pos_;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hi = lex_hex4();
        if (!hi) return Err(std::move(hi).error());
        unsigned cp = *hi;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Err(error("invalid unicode code point"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\') return Err(error("lone leading surrogate in hex escape"));
          ++pos_;
          if (peek() != 'u') {
            if (peek() >= 0) ++pos_;
            return Err(error("unexpected end of hex escape"));
          }
          ++pos_;
          auto lo = lex_hex4();
          if (!lo) return Err(std::move(lo).error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return Err(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return Err(error("invalid escape"));
    }
  }
}

JsonRead<JsonReader::Token> JsonReader::next_token() {
  skip_ws();
  int c = peek();
  Token t;
  switch (c) {
    case -1:
      return Err(error("EOF while parsing a value"));
    case '{':
      t.kind = Token::Kind::ObjectStart;
      return t;
    case '[':
      t.kind = Token::Kind::ArrayStart;
      return t;
    case 'n':
      if (auto r = lex_literal("null"); !r) return Err(std::move(r).error());
      t.kind = Token::Kind::Null;
      return t;
    case 't':
    case 'f':
      if (auto r = lex_literal(c == 't' ? "true" : "false"); !r) return Err(std::move(r).error());
      t.kind = Token::Kind::Bool;
      t.b = c == 't';
      return t;
    case '"': {
      ++pos_;
      auto s = lex_string();
      if (!s) return Err(std::move(s).error());
      t.kind = Token::Kind::String;
      t.s = std::move(*s);
      return t;
    }
    default:
      if (c == '-' || is_digit(c)) return lex_number();
      ++pos_;
      return Err(error("expected value"));
  }
}

JsonRead<void> JsonReader::enter(char bracket, std::string_view expected) {
  skip_ws();
  if (peek() == bracket) {
    ++pos_;
    if (array_.size() >= kMaxJsonDepth) return Err(error("recursion limit exceeded"));
    array_.push_back(bracket == '[');
    first_.push_back(true);
    return {};
  }
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  return Err(invalid_type(*t, expected));
}

JsonRead<void> JsonReader::begin_object(std::string_view expected) {
  return enter('{', expected);
}
JsonRead<void> JsonReader::begin_array(std::string_view expected) {
  return enter('[', expected);
}

JsonRead<std::optional<std::string>> JsonReader::next_key() {
  if (array_.empty() || array_.back()) return Err(error("expected an object"));
  skip_ws();
  int c = peek();
  auto end = [&]() -> JsonRead<std::optional<std::string>> {
    ++pos_;
    array_.pop_back();
    first_.pop_back();
    return std::optional<std::string>();
  };
  if (c == '}') return end();
  if (!first_.back()) {
    if (c < 0) return Err(error("EOF while parsing an object"));
    ++pos_;
    if (c != ',') return Err(error("expected `,` or `}`"));
    skip_ws();
    c = peek();
    if (c == '}') {
      ++pos_;
      return Err(error("trailing comma"));
    }
  }
  if (c < 0) return Err(error("EOF while parsing an object"));
  ++pos_;
  if (c != '"') return Err(error("key must be a string"));
  auto key = lex_string();
  if (!key) return Err(std::move(key).error());
  skip_ws();
  c = peek();
  if (c < 0) return Err(error("EOF while parsing an object"));
  ++pos_;
  if (c != ':') return Err(error("expected `:`"));
  first_.back() = false;
  return std::optional<std::string>(std::move(*key));
}

JsonRead<bool> JsonReader::next_element() {
  if (array_.empty() || !array_.back()) return Err(error("expected a list"));
  skip_ws();
  int c = peek();
  if (c == ']') {
    ++pos_;
    array_.pop_back();
    first_.pop_back();
    return false;
  }
  if (c < 0) return Err(error("EOF while parsing a list"));
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  ++pos_;
  if (c != ',') return Err(error("expected `,` or `]`"));
  skip_ws();
  if (peek() == ']') {
    ++pos_;
    return Err(error("trailing comma"));
  }
  return true;
}

bool JsonReader::next_is_null() {
  skip_ws();
  return peek() == 'n';
}

bool JsonReader::next_is_array() {
  skip_ws();
  return peek() == '[';
}

JsonRead<void> JsonReader::read_null() {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind != Token::Kind::Null) return Err(invalid_type(*t, "null"));
  return {};
}

JsonRead<std::uint32_t> JsonReader::read_u32() {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  switch (t->kind) {
    case Token::Kind::UInt:
      if (t->u <= kMax) return static_cast<std::uint32_t>(t->u);
      return Err(invalid_value(*t, "u32"));
    case Token::Kind::Int:
      if (t->i >= 0 && static_cast<std::uint64_t>(t->i) <= kMax) return static_cast<std::uint32_t>(t->i);
      return Err(invalid_value(*t, "u32"));
    default:
      return Err(invalid_type(*t, "u32"));
  }
}

JsonRead<std::uint64_t> JsonReader::read_u64() {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  switch (t->kind) {
    case Token::Kind::UInt:
      return t->u;
    case Token::Kind::Int:
      if (t->i >= 0) return static_cast<std::uint64_t>(t->i);
      return Err(invalid_value(*t, "u64"));
    default:
      return Err(invalid_type(*t, "u64"));
  }
}

JsonRead<bool> JsonReader::read_bool() {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  if (t->kind != Token::Kind::Bool) return Err(invalid_type(*t, "a boolean"));
  return t->b;
}

JsonRead<double> JsonReader::read_f64(std::string_view expected) {
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  switch (t->kind) {
    case Token::Kind::UInt:
      return static_cast<double>(t->u);
    case Token::Kind::Int:
      return static_cast<double>(t->i);
    case Token::Kind::Float:
      return t->f;
    default:
      return Err(invalid_type(*t, expected));
  }
}

JsonRead<std::optional<double>> JsonReader::read_optional_f64() {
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
  if (t->kind != Token::Kind::String) return Err(invalid_type(*t, expected));
  return std::move(t->s);
}

JsonRead<nlohmann::json> JsonReader::read_value_at_depth() {
  skip_ws();
  int c = peek();
  if (c == '{') {
    if (auto r = begin_object("a map"); !r) return Err(std::move(r).error());
    nlohmann::json obj = nlohmann::json::object();
    for (;;) {
      auto key = next_key();
      if (!key) return Err(std::move(key).error());
      if (!*key) return obj;
      if (obj.contains(**key)) return Err(error(fmt::format("duplicate key `{}`", **key)));
      auto v = read_value_at_depth();
      if (!v) return Err(std::move(v).error());
      obj.emplace(std::move(**key), std::move(*v));
    }
  }
  if (c == '[') {
    if (auto r = begin_array("a sequence"); !r) return Err(std::move(r).error());
    nlohmann::json arr = nlohmann::json::array();
    for (;;) {
      auto more = next_element();
      if (!more) return Err(std::move(more).error());
      if (!*more) return arr;
      auto v = read_value_at_depth();
      if (!v) return Err(std::move(v).error());
      arr.push_back(std::move(*v));
    }
  }
  auto t = next_token();
  if (!t) return Err(std::move(t).error());
  switch (t->kind) {
    case Token::Kind::Null:
      return nlohmann::json(nullptr);
    case Token::Kind::Bool:
      return nlohmann::json(t->b);
    case Token::Kind::UInt:
      return nlohmann::json(t->u);
    case Token::Kind::Int:
      return nlohmann::json(t->i);
    case Token::Kind::Float:
      return nlohmann::json(t->f);
    case Token::Kind::String:
      return nlohmann::json(std::move(t->s));
    default:
      return Err(error("expected value"));
  }
}

JsonRead<nlohmann::json> JsonReader::read_value() {
  return read_value_at_depth();
}

JsonRead<void> JsonReader::skip_value() {
  auto v = read_value_at_depth();
  if (!v) return Err(std::move(v).error());
  return {};
}

JsonRead<void> JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return Err(error("trailing characters"));
  }
  return {};
}

}  // namespace corvane::persistence
