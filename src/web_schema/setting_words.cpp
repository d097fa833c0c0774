#include "web_schema/setting_words.hpp"

#include <cstddef>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  if (fault.kind == config::ReadFault::Kind::Unknown) {
    out.text = placed(error.message);
    return out;
  }
  const bool valued = fault.kind == config::ReadFault::Kind::Value || fault.kind == config::ReadFault::Kind::Name;
  if (valued) out.value = fault.found;
  out.text = placed(fault.phrase(valued ? setting_words(fault.at).accepts : std::string()));
  return out;
}

}  // namespace corvane::web_schema
