// Small ASCII text helpers shared by every module: the trims of the
// blanks a format allows, ASCII lower and upper case, and the byte escapes of the
// quoted forms (debug and JSON) for any output that takes bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// `s` without spaces and horizontal tabs at either end: the optional white
// space around HTTP header values and list items.
std::string_view trim_http_blanks(std::string_view s);
// `s` without ASCII white space (space, \t \n \v \f \r) at either end.
std::string_view trim_ascii_space(std::string_view s);

// The ASCII lower case of a byte or a text; other bytes stay as they are.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
// The ASCII upper case of a byte or a text; other bytes stay as they are.
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_upper(std::string_view text);

// The escape of one byte in a debug form: \" \\ \n \r \t \0, other control
// characters (and DEL) as \u{hex}; empty when the byte stands for itself.
// `buf` holds a hex escape.
inline std::string_view debug_escape(unsigned char c, char (&buf)[8]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      break;
  }
  if (c >= 0x20 && c != 0x7f) return {};
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t n = 0;
  buf[n++] = '\\';
  buf[n++] = 'u';
  buf[n++] = '{';
  if (c >= 0x10) buf[n++] = kHex[c >> 4];
  buf[n++] = kHex[c & 0x0f];
  buf[n++] = '}';
  return {buf, n};
}

// The escape of one byte in a JSON string: quotation mark and backslash, the
// short escapes \b \t \n \f \r, \u00xx (lower case) for the other bytes below
// 0x20; empty when the byte stands for itself (DEL and bytes above 0x7f too).
inline std::string_view json_escape(unsigned char c, char (&buf)[8]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (c >= 0x20) return {};
  constexpr char kHex[] = "0123456789abcdef";
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHex[c >> 4];
  buf[5] = kHex[c & 0x0f];
  return {buf, 6};
}

// Appends `text` in double quotes with every byte passed through `escape`
// to `out` (a std::string or an fmt::memory_buffer).
template <class Out, class Escape>
void append_escaped(Out& out, std::string_view text, Escape escape) {
  out.push_back('"');
  char buf[8];
  for (char ch : text) {
    const std::string_view e = escape(static_cast<unsigned char>(ch), buf);
    if (e.empty()) {
      out.push_back(ch);
    } else {
      out.append(e.data(), e.data() + e.size());
    }
  }
  out.push_back('"');
}

}  // namespace corvane
