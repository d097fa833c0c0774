// YAML text to the configuration document tree, read with libyaml's event
// parser and typed by our own core-schema rules (yaml_scalar.hpp).
//
// - One document; an empty text is null; a second document is refused.
// - Plain scalars are typed by the YAML 1.2 core schema; quoted ones are
//   texts. Floats that are not finite become null.
// - Mapping keys become texts: a text as is, a boolean "true"/"false", an
//   integer its decimal digits, a finite float its shortest form. A null,
//   list, mapping or tagged key fails ("key must be a string"), a
//   non-finite float key too.
// - A mapping that repeats a key, also after this conversion ("1" and 1),
//   is refused.
// - The standard tags (!!str, !!int, !!float, !!bool, !!null, !!seq, !!map)
//   type their value; any other tag turns the value into a mapping with one
//   entry: the tag without its leading "!", holding the value.
// - Anchors and aliases are expanded, within limits on nesting, on nodes and
//   on the bytes of text, aliases counted at their full size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/io/doc_value.hpp"
#include "core/error.hpp"

namespace corvane::config {

// What becomes of a value with a tag other than the standard ones.
enum class YamlTags : std::uint8_t {
  Wrap,    // a mapping with one entry, as above
  Unwrap,  // the value itself, the tag dropped
};

// Errors are AppError::Serialization with the parser's message (naming the
// line and column) or the key converter's message.
AppResult<DocValue> parse_yaml_document(std::string_view text, YamlTags tags = YamlTags::Wrap);

// Where one of those messages places the fault: the line and column (from 1)
// of its last "at line L column C"; none when it names no place.
struct YamlPosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const YamlPosition&, const YamlPosition&) = default;
};
std::optional<YamlPosition> yaml_position(std::string_view message);

// The key under which YamlTags::Wrap holds a node with `tag` (as libyaml
// gives it: "!x", "tag:yaml.org,2002:str"): the tag without its leading
// "!"; none where the tag types the node itself (no tag, "!", a standard
// tag; on a list or mapping only !!seq and !!map).
std::optional<std::string> tag_wrap_key(std::string_view tag, bool collection);

}  // namespace corvane::config
