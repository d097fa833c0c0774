// The YAML writer of the configuration: a small tree of scalars, sequences
// and mappings, rendered in block style with two-space indentation
// (sequences inside a mapping stand at the mapping's indentation, empty ones
// as [] and {}), mapping keys in the order given.
//
// Scalar forms:
// - texts plain where the plain scalar reads back as the same text, single
//   quoted where it would read as another kind ('' , 'true', 'null', '10') or
//   where YAML syntax forbids the plain form; a text with line feeds as a
//   literal block scalar (|2, with "-" or "+" to keep its exact ending) when
//   it holds no other control character but tabs; double quoted with
//   escapes otherwise (and wherever a block cannot stand: keys, the root);
// - floats in the shortest form that reads back to the same value of their
//   width, whole numbers with ".0", exponent form outside the plain range
//   (1e-7, 1e16), and .nan, .inf, -.inf;
// - booleans true/false, integers in decimal, unset values null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/io/doc_value.hpp"

namespace corvane::config {

class YamlNode {
 public:
  enum class Kind : std::uint8_t { Scalar, Seq, Map };

  // A scalar written exactly as given (the caller vouches for its form).
  static YamlNode raw(std::string written);
  static YamlNode string(std::string_view text);
  static YamlNode null() { return raw("null"); }
  static YamlNode boolean(bool b) { return raw(b ? "true" : "false"); }
  static YamlNode integer(std::uint64_t v) { return raw(std::to_string(v)); }
  static YamlNode integer(std::int64_t v) { return raw(std::to_string(v)); }
  static YamlNode f32(float v);
  static YamlNode f64(double v);
  static YamlNode seq() { return YamlNode(Kind::Seq); }
  static YamlNode map() { return YamlNode(Kind::Map); }
  // A document value as written by this writer (for values held raw).
  static YamlNode from_doc(const DocValue& v);

  Kind kind() const { return kind_; }
  // A scalar's written form; for a block scalar its text.
  const std::string& text() const { return text_; }
  bool is_block() const { return block_; }
  const std::vector<YamlNode>& items() const { return items_; }
  const std::vector<std::pair<std::string, YamlNode>>& entries() const { return entries_; }

  // Sequence: appends an item. Mapping: appends an entry.
  void push(YamlNode item) { items_.push_back(std::move(item)); }
  void add(std::string_view key, YamlNode value) {
    entries_.emplace_back(std::string(key), std::move(value));
  }

 private:
  explicit YamlNode(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Scalar;
  bool block_ = false;
  std::string text_;
  std::vector<YamlNode> items_;
  std::vector<std::pair<std::string, YamlNode>> entries_;
};

// The document text of a node (normally a mapping), ending in a line break.
std::string render_yaml(const YamlNode& root);

// The written form of a text scalar on one line.
std::string yaml_string_text(std::string_view text);
// Whether a text is written as a literal block scalar where one can stand.
bool yaml_block_text_ok(std::string_view text);
// The written forms of floats (see above).
std::string yaml_float_text(float v);
std::string yaml_float_text(double v);

}  // namespace corvane::config
