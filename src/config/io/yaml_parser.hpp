// libyaml's event parser over a text in memory, freed with its owner: the
// settings reader and the kept file's secret blanking both walk its events.
#pragma once

#include <yaml.h>

#include <string_view>

namespace corvane::config {

class YamlParser {
 public:
  // `text` must outlive the parser.
  explicit YamlParser(std::string_view text) {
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

}  // namespace corvane::config
