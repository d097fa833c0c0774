// libyaml's event parser over a text in memory, freed with its owner: the
// settings reader, the kept file's secret blanking and the backup's
// password hashing all walk its events.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

class YamlParser {
 public:
  // `text` must outlive the parser. It is read as UTF-8 whatever its first
  // bytes say, and a byte order mark in front is no part of it: told the
  // encoding, libyaml would take the mark for the first line's first
  // character and that line's key for an indented one.
  explicit YamlParser(std::string_view text) {
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
    yaml_parser_initialize(&parser_);
    // libyaml asserts on a null input even of length 0, which an empty
    // view may carry.
    static constexpr unsigned char kNothing = 0;
    const auto* input = text.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, input, text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~YamlParser() { yaml_parser_delete(&parser_); }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  yaml_parser_t& get() { return parser_; }

 private:
  yaml_parser_t parser_{};
};

// One parsed event, freed with its owner once `live`.
struct YamlEvent {
  yaml_event_t e{};
  bool live = false;
  YamlEvent() = default;
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
  ~YamlEvent() {
    if (live) yaml_event_delete(&e);
  }
};

// Where a mark of YamlParser's events stands in the text, in bytes: libyaml
// counts characters, from after a byte order mark. Cheapest for marks
// asked for in the order of the events; any order is answered.
class YamlBytes {
 public:
  explicit YamlBytes(std::string_view text)
      : text_(text), first_(text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0), byte_(first_) {}

  std::size_t at(const yaml_mark_t& mark) { return at(mark.index); }
  std::size_t at(std::size_t chars) {
    while (chars_ < chars && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && continues(text_[byte_])) ++byte_;
      ++chars_;
    }
    while (chars_ > chars && byte_ > first_) {
      --byte_;
      while (byte_ > first_ && continues(text_[byte_])) --byte_;
      --chars_;
    }
    return byte_;
  }

 private:
  static bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  std::string_view text_;
  std::size_t first_;
  std::size_t byte_;
  std::size_t chars_ = 0;
};

}  // namespace corvane::config
