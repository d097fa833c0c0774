#include "web_schema/setting_words.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/address_checks.hpp"
#include "config/io/yaml_reader.hpp"
#include "web_schema/settings_schema.hpp"

namespace corvane::web_schema {

namespace {

using nlohmann::json;

// Longer lists of choices (the time zones) are named by a few examples.
constexpr std::size_t kChoicesNamed = 12;

const json& schema_sections() {
  static const json sections = build_settings_schema()["sections"];
  return sections;
}

// The descriptor at `at`: a section, then fields by key, list elements by
// position; nullptr where the schema has none.
const json* descriptor_at(const config::KeyPath& at) {
  const json* desc = nullptr;
  for (const auto& segment : at.segments()) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      const json* holder = &schema_sections();
      if (desc) {
        auto fields = desc->find("fields");
        if (fields == desc->end()) return nullptr;
        holder = &*fields;
      }
      if (!holder->is_object()) return nullptr;
      auto it = holder->find(*key);
      if (it == holder->end()) return nullptr;
      desc = &*it;
    } else {
      if (!desc) return nullptr;
      const json* element = nullptr;
      for (const char* name : {"item", "items"}) {
        if (auto it = desc->find(name); it != desc->end() && it->is_object()) element = &*it;
      }
      if (!element) return nullptr;
      desc = element;
    }
  }
  return desc;
}

std::string choices_in_words(const json& values) {
  std::vector<std::string> names;
  for (const auto& v : values) {
    const json& value = v.is_object() ? v.value("value", json()) : v;
    if (value.is_string() && !value.get<std::string>().empty()) {
      names.push_back(value.get<std::string>());
    } else if (value.is_number_integer()) {
      names.push_back(value.dump());
    }
  }
  if (names.empty()) return {};
  if (names.size() > kChoicesNamed) {
    return fmt::format("one of the {} names that Settings lists, such as {} or {}", names.size(), names[0],
                       names[1]);
  }
  return fmt::format("one of: {}", fmt::join(names, ", "));
}

// The labels of the choices a form shows, the empty choice ("Select the
// exact model") left out; empty where the choices have no labels.
std::string labels_in_words(const json& values) {
  std::vector<std::string> labels;
  for (const auto& v : values) {
    if (!v.is_object()) return {};
    const json& value = v.value("value", json());
    const std::string label = v.value("label", "");
    if (value.is_string() && value.get<std::string>().empty()) continue;
    if (label.empty()) return {};
    labels.push_back(label);
  }
  if (labels.empty() || labels.size() > kChoicesNamed) return {};
  return fmt::format("Choose one of: {}", fmt::join(labels, ", "));
}

std::string range_in_words(std::string_view kind, const json& desc) {
  const auto min = desc.find("min");
  const auto max = desc.find("max");
  const bool has_min = min != desc.end();
  const bool has_max = max != desc.end();
  if (has_min && has_max) return fmt::format("{} from {} to {}", kind, min->dump(), max->dump());
  if (has_min) return fmt::format("{} of at least {}", kind, min->dump());
  if (has_max) return fmt::format("{} of at most {}", kind, max->dump());
  return {};
}

// Where a list stands in for settings by name: the place of the first list
// position in `at` whose holder is the file's top or a section of settings.
// None where every position is a list setting's.
std::optional<config::KeyPath> list_in_place_of_settings(const config::KeyPath& at) {
  config::KeyPath holder;
  for (const auto& segment : at.segments()) {
    if (std::holds_alternative<std::string>(segment)) {
      holder.push_key(std::get<std::string>(segment));
      continue;
    }
    // The file's top, or a section or group of settings: no list there.
    const json* desc = descriptor_at(holder);
    const bool group = holder.empty() || (desc && desc->is_object() && desc->value("type", "") == "object");
    if (group) return holder;
    holder.push_index(std::get<std::size_t>(segment));
  }
  return std::nullopt;
}

// A reader's own words for a list given where a group of settings is taken
// ("invalid length 0, expected struct WebConfig with 6 elements").
bool names_list_for_group(std::string_view message) {
  return message.starts_with("invalid length ") && message.find(", expected struct ") != std::string_view::npos;
}

}  // namespace

SettingWords setting_words(const config::KeyPath& at) {
  SettingWords out;
  const json* desc = descriptor_at(at);
  if (!desc || !desc->is_object()) return out;
  out.title = desc->value("title", "");
  const std::string type = desc->value("type", "");
  if (type == "integer") {
    out.accepts = range_in_words("a whole number", *desc);
  } else if (type == "number") {
    out.accepts = range_in_words("a number", *desc);
  }
  if (auto values = desc->find("values"); values != desc->end() && values->is_array()) {
    out.accepts = choices_in_words(*values);
  }
  return out;
}

ReadRefusal describe_read_error(const config::ReadError& error) {
  const config::ReadFault& fault = error.fault;
  ReadRefusal out;
  const config::KeyPath& at = fault.at.empty() ? error.path : fault.at;
  if (!at.empty()) out.field = at.to_string();
  const auto placed = [&](const std::string& what) { return out.field.empty() ? what : out.field + ": " + what; };
  // A list where settings by name belong (a file that is a list, or a
  // section written as one): the reader would judge its entries as the
  // settings in their order, which says nothing to an owner.
  auto list_at = list_in_place_of_settings(at);
  if (!list_at && fault.kind == config::ReadFault::Kind::Unknown && names_list_for_group(error.message)) {
    list_at = at;
  }
  if (list_at) {
    out.field = list_at->empty() ? std::string() : list_at->to_string();
    out.text = out.field.empty()
                   ? std::string("the file holds a list; a settings file holds settings by name, such as "
                                 "web: and charger_integration:")
                   : placed("a list, where settings by name belong");
    out.words = "a list, where settings by name belong";
    return out;
  }
  if (fault.kind == config::ReadFault::Kind::Unknown) {
    out.text = placed(error.message);
    out.words = error.message;
    return out;
  }
  if (fault.kind == config::ReadFault::Kind::Missing) {
    // A section that is given is read whole: only one left out takes the
    // built-in settings (which Settings shows).
    const auto* section_key = at.empty() ? nullptr : std::get_if<std::string>(&at.segments().front());
    const std::string section = section_key ? *section_key : std::string();
    out.words = at.segments().size() > 1 && !section.empty()
                    ? fmt::format("missing; the {} section of a file must hold it (only a section left "
                                  "out whole takes the built-in settings)",
                                  section)
                    : std::string("missing");
    out.text = placed(out.words);
    return out;
  }
  const bool valued = fault.kind == config::ReadFault::Kind::Value || fault.kind == config::ReadFault::Kind::Name;
  if (valued) out.value = fault.found;
  // A port is one by the one port rule, whatever the schema states.
  const bool port = valued && config::names_port(fault.at);
  std::string accepts;
  if (port) {
    accepts = std::string(config::kPortAccepts);
  } else if (valued) {
    accepts = setting_words(fault.at).accepts;
  }
  const std::string phrase = fault.phrase(accepts);
  out.text = placed(phrase);
  out.words = phrase;
  if (port) {
    out.words = std::string(config::kPortMessage);
  } else if (valued) {
    std::string labels;
    if (const json* desc = descriptor_at(fault.at); desc && desc->is_object()) {
      if (auto values = desc->find("values"); values != desc->end() && values->is_array())
        labels = labels_in_words(*values);
    }
    const std::string& takes = accepts.empty() ? fault.accepts : accepts;
    if (!labels.empty()) {
      out.words = std::move(labels);
    } else if (!takes.empty()) {
      out.words = "Must be " + takes;
    }
  }
  return out;
}

std::string describe_yaml_error(std::string_view message) {
  struct Words {
    std::string_view problem;
    std::string_view words;
  };
  static constexpr std::string_view kNotText =
      "it is not text; a settings file is the YAML text that \u201cDownload settings\u201d saves";
  static constexpr std::array<Words, 16> kWords{{
      {"UTF-8 octet", kNotText},
      {"control characters are not allowed", kNotText},
      {"invalid Unicode character", kNotText},
      {"did not find expected ',' or ']'", "a list opened with [ is not closed with ]"},
      {"did not find expected ',' or '}'", "a group opened with { is not closed with }"},
      {"mapping values are not allowed",
       "a colon where no setting can begin; check the indentation, and put quotes around a value that "
       "holds \": \""},
      {"did not find expected key", "a line is indented differently from the settings around it"},
      {"did not find expected '-' indicator", "a list entry is indented differently from the entries around it"},
      {"found a tab character", "a tab in the indentation; indent with spaces"},
      {"found character that cannot start any token",
       "a character that cannot begin a value (such as a tab used for indentation)"},
      {"found unexpected end of stream", "the file ends inside quotes or brackets"},
      {"did not find expected node content", "a value is missing where one must follow"},
      {"could not find expected ':'", "a setting's name is not followed by a colon"},
      {"found duplicate anchor", "an anchor (&name) given twice"},
      {"found undefined alias", "an alias (*name) without its anchor"},
      {"more than one document", "it holds more than one document (a second \"---\")"},
  }};
  for (const auto& w : kWords) {
    if (message.find(w.problem) == std::string_view::npos) continue;
    if (w.words == kNotText) return std::string(kNotText);
    const auto at = config::yaml_position(message);
    if (!at) return std::string(w.words);
    return fmt::format("{} (line {}, column {})", w.words, at->line, at->column);
  }
  return std::string(message);
}

}  // namespace corvane::web_schema
