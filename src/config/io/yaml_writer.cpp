/*
 * Turns a tree of YamlNode values into block-style YAML text. A scalar gets its written form when
 * its node is built, except that a text fit for a block scalar is kept unescaped until its
 * indentation is known. render_yaml then walks the tree: render_node writes the items or entries
 * of a collection and render_after_indicator what follows a "-" or "key:", the two calling each
 * other and appending to one string. Mapping keys stay as given in the tree and pass through
 * yaml_string_text only while rendering.
 */
#include "config/io/yaml_writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "config/io/yaml_scalar.hpp"
#include "core/float_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace corvane::config {

namespace {

// Expects an infinity or a NaN. NaN is tested first because it compares false with 0 and would
// come out as ".inf".
template <class F>
std::string non_finite_text(F v) {
  if (std::isnan(v)) return ".nan";
  return v < 0 ? "-.inf" : ".inf";
}

// Characters that only the double-quoted form can carry.
bool needs_escape(std::uint32_t cp) {
  // Line feed and tab fall under the first test too, so yaml_string_text double-quotes a text
  // holding either, while yaml_block_text_ok has to let them through itself.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    const std::size_t len = c.length;
    const std::uint32_t cp = c.code_point;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02X}", cp);
        } else if (needs_escape(cp)) {
          out += fmt::format("\\u{:04X}", cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

bool is_blank_or_end(std::string_view s, std::size_t i) {
  return i >= s.size() || s[i] == ' ';
}

// Whether YAML syntax lets the text stand as a plain scalar in block context.
bool plain_syntax_ok(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  // These are document markers at the start of a line. The test is on the prefix alone, so "---x"
  // is quoted too.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  constexpr std::string_view kNeverFirst = "#,[]{}&*!|>'\"%@`";
  if (kNeverFirst.find(s.front()) != std::string_view::npos) return false;
  // "-x" may stand plain, but "-" or "- x" would read as a sequence item.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && is_blank_or_end(s, 1)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "a:b" stays plain; "a: b" and "a:" would read as a mapping key.
    if (s[i] == ':' && is_blank_or_end(s, i + 1)) return false;
    // A "#" after a space would start a comment and cut the text short: "a #b" is refused, "a#b"
    // is not.
    if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  return true;
}

void render_node(const YamlNode& node, int indent, bool inline_first, std::string& out);

void pad(std::string& out, int indent) {
  out.append(static_cast<std::size_t>(indent), ' ');
}

// A literal block scalar after "key:" or "-" standing at column `indent`:
// the header with an explicit indentation of 2 (so that leading spaces and
// leading empty lines need no guessing) and the chomping that gives back the
// exact ending, then every line at indent + 2 (empty lines stay empty).
void render_block(std::string_view text, int indent, std::string& out) {
  // Splits the text into a body and its ending breaks: "a\nb\n\n" gives the body "a\nb" and 2
  // breaks.
  std::size_t body_end = text.size();
  while (body_end > 0 && text[body_end - 1] == '\n') --body_end;
  const std::size_t breaks = text.size() - body_end;
  const std::string_view body = text.substr(0, body_end);
  out += " |2";
  // No ending break needs "-", and exactly one after a body needs no sign. A text of breaks alone
  // takes "+" even for a single one, because the default chomping would drop it: "\n" gives "|2+".
  if (breaks == 0) {
    out += '-';
  } else if (breaks > 1 || body.empty()) {
    out += '+';
  }
  out += '\n';
  if (!body.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = body.find('\n', start);
      std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
      if (!line.empty()) {
        pad(out, indent + 2);
        out += line;
      }
      out += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  // The body's last line already ended with one of the breaks.
  const std::size_t extra = body.empty() ? breaks : (breaks > 0 ? breaks - 1 : 0);
  // For "a\nb\n\n" one of the 2 breaks came with the line "b", so 1 is added; "\n\n" has no body
  // and gets both here.
  out.append(extra, '\n');
}

// Writes what follows "key:" or "-": a scalar or empty collection on the same
// line, a non-empty collection below.
void render_after_indicator(const YamlNode& v, int indent, bool is_key, std::string& out) {
  switch (v.kind()) {
    case YamlNode::Kind::Scalar:
      if (v.is_block()) {
        render_block(v.text(), indent, out);
        return;
      }
      out += ' ';
      out += v.text();
      out += '\n';
      return;
    case YamlNode::Kind::Seq:
      if (v.items().empty()) {
        out += " []\n";
      } else if (is_key) {
        out += '\n';
        render_node(v, indent, false, out);
      } else {
        out += ' ';
        render_node(v, indent + 2, true, out);
      }
      return;
    case YamlNode::Kind::Map:
      if (v.entries().empty()) {
        out += " {}\n";
      } else if (is_key) {
        out += '\n';
        render_node(v, indent + 2, false, out);
      } else {
        out += ' ';
        // The first key stands beside the dash and the later ones are padded to indent + 2, which
        // lines them up under it.
        render_node(v, indent + 2, true, out);
      }
      return;
  }
}

// With inline_first the caller has already written the start of the line, so the first item or
// entry gets no padding; the others are padded to `indent`.
void render_node(const YamlNode& node, int indent, bool inline_first, std::string& out) {
  bool first = true;
  switch (node.kind()) {
    case YamlNode::Kind::Scalar:
      if (!inline_first) pad(out, indent);
      // Reached for a scalar root. A block node holds its unescaped text, which must be quoted
      // here; any other scalar already holds its written form.
      out += node.is_block() ? yaml_string_text(node.text()) : node.text();
      out += '\n';
      return;
    case YamlNode::Kind::Seq:
      for (const auto& item : node.items()) {
        if (!(first && inline_first)) pad(out, indent);
        first = false;
        out += '-';
        render_after_indicator(item, indent, false, out);
      }
      return;
    case YamlNode::Kind::Map:
      for (const auto& [key, value] : node.entries()) {
        if (!(first && inline_first)) pad(out, indent);
        first = false;
        out += yaml_string_text(key);
        out += ':';
        // A sequence under a key stands at the key's indentation.
        render_after_indicator(value, indent, true, out);
      }
      return;
  }
}

}  // namespace

YamlNode YamlNode::raw(std::string written) {
  YamlNode n(Kind::Scalar);
  n.text_ = std::move(written);
  return n;
}

YamlNode YamlNode::string(std::string_view text) {
  if (yaml_block_text_ok(text)) {
    YamlNode n = raw(std::string(text));
    n.block_ = true;
    return n;
  }
  return raw(yaml_string_text(text));
}
YamlNode YamlNode::f32(float v) {
  return raw(yaml_float_text(v));
}
YamlNode YamlNode::f64(double v) {
  return raw(yaml_float_text(v));
}

// Converts depth first, keeping the order of items and entries. Floats are written at 64-bit
// width.
YamlNode YamlNode::from_doc(const DocValue& v) {
  switch (v.kind()) {
    case DocValue::Kind::Null:
      return null();
    case DocValue::Kind::Bool:
      return boolean(v.as_bool());
    case DocValue::Kind::U64:
      return integer(v.as_u64());
    case DocValue::Kind::I64:
      return integer(v.as_i64());
    case DocValue::Kind::F64:
      return f64(v.as_f64());
    case DocValue::Kind::String:
      return string(v.as_string());
    case DocValue::Kind::Seq: {
      YamlNode n = seq();
      for (const auto& x : v.as_seq()) n.push(from_doc(x));
      return n;
    }
    case DocValue::Kind::Map: {
      YamlNode n = map();
      for (const auto& e : v.as_map()) n.add(e.key, from_doc(e.value));
      return n;
    }
  }
  return null();
}

std::string render_yaml(const YamlNode& root) {
  std::string out;
  // The loops in render_node write nothing for an empty collection, so without these two lines the
  // output would be empty.
  if (root.kind() == YamlNode::Kind::Map && root.entries().empty()) return "{}\n";
  if (root.kind() == YamlNode::Kind::Seq && root.items().empty()) return "[]\n";
  render_node(root, 0, false, out);
  return out;
}

std::string yaml_string_text(std::string_view raw_text) {
  // YAML carries only valid UTF-8.
  std::string text = is_valid_utf8(raw_text) ? std::string(raw_text) : utf8_lossy(raw_text);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    if (needs_escape(c.code_point)) return double_quoted(text);
    i += c.length;
  }
  // Both tests are needed: "true" has valid plain syntax but would read as a boolean, while "a: b"
  // resolves to a text but breaks the syntax. An empty text resolves to null and so becomes ''.
  if (resolve_plain_scalar(text).kind == ScalarKind::String && plain_syntax_ok(text)) return text;
  std::string out = "'";
  for (char c : text) {
    // Doubling is the only escape single quotes have: "a: it's" becomes 'a: it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool yaml_block_text_ok(std::string_view text) {
  if (text.find('\n') == std::string_view::npos || !is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    // A text with "\r\n" line ends fails here on the carriage return and is double quoted instead.
    if (needs_escape(c.code_point) && c.code_point != '\n' && c.code_point != '\t') return false;
    i += c.length;
  }
  return true;
}

// Kept apart from the double overload because widening first would change the digits: 0.1f as a
// double is written 0.10000000149011612.
std::string yaml_float_text(float v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  return float_number_form(shortest_digits(v), -6, 12, ExponentSign::minus_only);
}

std::string yaml_float_text(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  return float_number_form(shortest_digits(v), -5, 15, ExponentSign::minus_only);
}

}  // namespace corvane::config
