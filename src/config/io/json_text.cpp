#include "config/io/json_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace corvane::config {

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

// Whether a number whose 64-bit value is out of range is too large (rather
// than too small): the decimal exponent of its first significant digit.
bool magnitude_is_large(std::string_view number) {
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
        digit_exponent = -(k + 1);
      }
    }
  }
  long long exp = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (number[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return digit_exponent + exp > 0;
}

}  // namespace

void JsonTextReader::skip_space() {
  while (!at_end() && is_space(text_[pos_])) ++pos_;
}

TextPosition JsonTextReader::position_of(std::size_t end) const {
  TextPosition p;
  for (std::size_t i = 0; i < end && i < text_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++p.line;
      p.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

TextPosition JsonTextReader::position() const {
  return position_of(pos_);
}

ReadError JsonTextReader::error(std::string message, const KeyPath& path) const {
  return ReadError{std::move(message), path, position()};
}

ReadError JsonTextReader::error_at_next(std::string message, const KeyPath& path) const {
  return ReadError{std::move(message), path, position_of(at_end() ? pos_ : pos_ + 1)};
}

ReadError JsonTextReader::with_position(ReadError e) const {
  if (!e.position) e.position = position();
  return e;
}

JsonTextReader::Next JsonTextReader::peek() {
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

ReadResult<void> JsonTextReader::begin_object(const KeyPath& path) {
  skip_space();
  if (at_end()) return Err(error_at_next("EOF while parsing a value", path));
  if (text_[pos_] != '{') return Err(error_at_next("expected `{`", path));
  if (open_.size() >= kMaxDepth) return Err(error_at_next("recursion limit exceeded", path));
  ++pos_;
  open_.push_back(false);
  return {};
}

ReadResult<std::optional<std::string>> JsonTextReader::next_key(const KeyPath& path) {
  skip_space();
  if (at_end()) return Err(error_at_next("EOF while parsing an object", path));
  if (text_[pos_] == '}') {
    ++pos_;
    open_.pop_back();
    return std::optional<std::string>();
  }
  if (open_.back()) {
    if (text_[pos_] != ',') return Err(error_at_next("expected `,` or `}`", path));
    ++pos_;
    skip_space();
    if (at_end()) return Err(error_at_next("EOF while parsing a value", path));
    if (text_[pos_] == '}') return Err(error_at_next("trailing comma", path));
  }
  if (text_[pos_] != '"') return Err(error_at_next("key must be a string", path));
  auto key = parse_string(path);
  if (!key) return Err(std::move(key).error());
  skip_space();
  if (at_end()) return Err(error_at_next("EOF while parsing an object", path));
  if (text_[pos_] != ':') return Err(error_at_next("expected `:`", path));
  ++pos_;
  open_.back() = true;
  return std::optional<std::string>(std::move(*key));
}

ReadResult<void> JsonTextReader::begin_array(const KeyPath& path) {
  skip_space();
  if (at_end()) return Err(error_at_next("EOF while parsing a value", path));
  if (text_[pos_] != '[') return Err(error_at_next("expected `[`", path));
  if (open_.size() >= kMaxDepth) return Err(error_at_next("recursion limit exceeded", path));
  ++pos_;
  open_.push_back(false);
  return {};
}

ReadResult<bool> JsonTextReader::next_element(const KeyPath& path) {
  skip_space();
  if (at_end()) return Err(error_at_next("EOF while parsing a list", path));
  if (text_[pos_] == ']') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (open_.back()) {
    if (text_[pos_] != ',') return Err(error_at_next("expected `,` or `]`", path));
    ++pos_;
    skip_space();
    if (at_end()) return Err(error_at_next("EOF while parsing a value", path));
    if (text_[pos_] == ']') return Err(error_at_next("trailing comma", path));
  }
  open_.back() = true;
  return true;
}

ReadResult<void> JsonTextReader::finish(const KeyPath& path) {
  skip_space();
  if (!at_end()) return Err(error_at_next("trailing characters", path));
  return {};
}

ReadResult<DocValue> JsonTextReader::read_value(const KeyPath& path) {
  KeyPath p = path;
  return parse_value(p);
}

ReadResult<DocValue> JsonTextReader::parse_value(KeyPath& path) {
  switch (peek()) {
    case Next::End:
      return Err(error_at_next("EOF while parsing a value", path));
    case Next::Other:
      return Err(error_at_next("expected value", path));
    case Next::String: {
      auto s = parse_string(path);
      if (!s) return Err(std::move(s).error());
      return DocValue(std::move(*s));
    }
    case Next::Number:
      return parse_number(path);
    case Next::Literal:
      return parse_literal(path);
    case Next::Object: {
      if (auto r = begin_object(path); !r) return Err(std::move(r).error());
      DocValue::Map map;
      while (true) {
        auto key = next_key(path);
        if (!key) return Err(std::move(key).error());
        if (!*key) break;
        path.push_key(**key);
        auto v = parse_value(path);
        path.pop();
        if (!v) return Err(std::move(v).error());
        map.push_back(DocEntry{std::move(**key), std::move(*v)});
      }
      return DocValue(std::move(map));
    }
    case Next::Array: {
      if (auto r = begin_array(path); !r) return Err(std::move(r).error());
      DocValue::Seq seq;
      while (true) {
        auto more = next_element(path);
        if (!more) return Err(std::move(more).error());
        if (!*more) break;
        path.push_index(seq.size());
        auto v = parse_value(path);
        path.pop();
        if (!v) return Err(std::move(v).error());
        seq.push_back(std::move(*v));
      }
      return DocValue(std::move(seq));
    }
  }
  return Err(error_at_next("expected value", path));
}

ReadResult<std::uint32_t> JsonTextReader::parse_hex4(const KeyPath& path) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return Err(error_at_next("EOF while parsing a string", path));
    int h = hex_value(text_[pos_]);
    if (h < 0) return Err(error_at_next("invalid escape", path));
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return v;
}

ReadResult<std::string> JsonTextReader::parse_string(const KeyPath& path) {
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (at_end()) return Err(error_at_next("EOF while parsing a string", path));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return Err(error_at_next("control character (\\u0000-\\u001F) found while parsing a string", path));
    }
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return Err(error_at_next("EOF while parsing a string", path));
    char e = text_[pos_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++pos_;
        auto cp = parse_hex4(path);
        if (!cp) return Err(std::move(cp).error());
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return Err(error("lone trailing surrogate in hex escape", path));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return Err(error("lone leading surrogate in hex escape", path));
          pos_ += 2;
          auto low = parse_hex4(path);
          if (!low) return Err(std::move(low).error());
          if (*low < 0xDC00 || *low > 0xDFFF) return Err(error("lone leading surrogate in hex escape", path));
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        continue;  // the escape's characters are taken
      }
      default:
        return Err(error_at_next("invalid escape", path));
    }
    ++pos_;
  }
  if (!is_valid_utf8(out)) return Err(error("invalid unicode code point", path));
  return out;
}

ReadResult<DocValue> JsonTextReader::parse_number(const KeyPath& path) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };
  // At least one digit must come next.
  auto need_digit = [&]() -> ReadResult<void> {
    if (at_end()) return Err(error_at_next("EOF while parsing a value", path));
    if (!is_digit(text_[pos_])) return Err(error_at_next("invalid number", path));
    return {};
  };
  if (auto r = need_digit(); !r) return Err(std::move(r).error());
  if (text_[pos_] == '0') {
    ++pos_;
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
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return DocValue(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) return DocValue(v);
    }
  }
  // A float, or an integer beyond the 64-bit integers.
  double v = 0;
  auto res = std::from_chars(first, last, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_is_large(number)) return Err(error("number out of range", path));
    v = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(v)) {
    return Err(error("number out of range", path));
  }
  return DocValue(v);
}

ReadResult<DocValue> JsonTextReader::parse_literal(const KeyPath& path) {
  static constexpr std::string_view kTrue = "true", kFalse = "false", kNull = "null";
  std::string_view word = text_[pos_] == 't' ? kTrue : text_[pos_] == 'f' ? kFalse : kNull;
  for (char expected : word) {
    if (at_end()) return Err(error_at_next("EOF while parsing a value", path));
    if (text_[pos_] != expected) return Err(error_at_next("expected ident", path));
    ++pos_;
  }
  if (word == kNull) return DocValue();
  return DocValue(word == kTrue);
}

}  // namespace corvane::config
