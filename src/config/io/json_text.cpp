/*
 * Puts key paths and text positions on top of the tokenizer, which does the scanning. Each
 * structural call goes through checked, which turns a syntax fault into a ReadError holding the
 * caller's path and the line and column of the fault's offset. Reading a value whole uses the same
 * walking calls as an outside caller, recursing once per nesting level. All of them advance one
 * shared tokenizer, so they must be called in text order.
 */
#include "config/io/json_text.hpp"

#include <type_traits>

namespace corvane::config {

TextPosition JsonTextReader::position_of(std::size_t end) const {
  const std::string_view text = tokens_.text();
  TextPosition p;
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++p.line;
      // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é" with its two bytes adds one
      // column.
      p.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

TextPosition JsonTextReader::position() const {
  return position_of(tokens_.offset());
}

ReadError JsonTextReader::error(std::string message, const KeyPath& path) const {
  return ReadError{std::move(message), path, position()};
}

ReadError JsonTextReader::with_position(ReadError e) const {
  // A position already set is nearer to the fault than where reading stands now, so it is kept.
  if (!e.position) e.position = position();
  return e;
}

ReadError JsonTextReader::report(const JsonSyntaxError& e, const KeyPath& path) const {
  // A leading surrogate without "\u" after it is lone here, however the
  // text goes on.
  const JsonFault fault =
      e.fault == JsonFault::UnexpectedEndOfHexEscape ? JsonFault::LoneLeadingSurrogate : e.fault;
  // The place comes from the fault's own offset, not from position().
  return ReadError{std::string(json_fault_text(fault)), path, position_of(e.offset)};
}

template <class T>
ReadResult<T> JsonTextReader::checked(JsonSyntaxResult<T> r, const KeyPath& path) const {
  if (!r) return Err(report(r.error(), path));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

ReadResult<void> JsonTextReader::begin_object(const KeyPath& path) {
  return checked(tokens_.begin_object(), path);
}

ReadResult<std::optional<std::string>> JsonTextReader::next_key(const KeyPath& path) {
  return checked(tokens_.next_key(), path);
}

ReadResult<void> JsonTextReader::begin_array(const KeyPath& path) {
  return checked(tokens_.begin_array(), path);
}

ReadResult<bool> JsonTextReader::next_element(const KeyPath& path) {
  return checked(tokens_.next_element(), path);
}

ReadResult<void> JsonTextReader::finish(const KeyPath& path) {
  return checked(tokens_.finish(), path);
}

ReadResult<DocValue> JsonTextReader::read_value(const KeyPath& path) {
  // parse_value pushes and pops on this copy, which leaves the caller's path untouched.
  KeyPath p = path;
  return parse_value(p);
}

ReadResult<DocValue> JsonTextReader::parse_value(KeyPath& path) {
  switch (peek()) {
    case Next::Object: {
      if (auto r = begin_object(path); !r) return Err(std::move(r).error());
      DocValue::Map map;
      while (true) {
        auto key = next_key(path);
        if (!key) return Err(std::move(key).error());
        if (!*key) break;
        // Pushed before the value is read, so an error inside it names this member. The pop comes
        // before the check to keep the path balanced on failure too; the error already holds its
        // own copy.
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
        // The size so far is the index of the coming element: after two elements the third is [2].
        path.push_index(seq.size());
        auto v = parse_value(path);
        path.pop();
        if (!v) return Err(std::move(v).error());
        seq.push_back(std::move(*v));
      }
      return DocValue(std::move(seq));
    }
    default:
      break;
  }
  auto v = checked(tokens_.read_scalar(), path);
  if (!v) return Err(std::move(v).error());
  switch (v->kind) {
    case JsonScalar::Kind::Null:
      return DocValue();
    case JsonScalar::Kind::Bool:
      return DocValue(v->b);
    case JsonScalar::Kind::UInt:
      return DocValue(v->u);
    case JsonScalar::Kind::Int:
      return DocValue(v->i);
    case JsonScalar::Kind::Float:
      return DocValue(v->f);
    case JsonScalar::Kind::String:
      return DocValue(std::move(v->s));
  }
  return DocValue();
}

}  // namespace corvane::config
