#include "web_schema/setting_ranges.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/address_checks.hpp"
#include "web_schema/settings_schema.hpp"

namespace corvane::web_schema {

namespace {

using nlohmann::json;

// One bounded setting: its path in the configuration's JSON form, where an
// empty segment stands for every element of a list, and its bounds (null
// when the schema states none).
struct Range {
  std::vector<std::string> path;
  json min;
  json max;
  bool port = false;  // a TCP port, refused in the words of the port rule
};

// The bounded descriptors below `desc`: itself, its fields, and the element
// descriptor of a list ("item") or an array ("items").
void collect(const json& desc, std::vector<std::string>& path, std::vector<Range>& out) {
  if (desc.contains("min") || desc.contains("max")) {
    out.push_back(Range{path, desc.value("min", json()), desc.value("max", json()),
                        desc.value("format", "") == "port"});
  }
  if (auto fields = desc.find("fields"); fields != desc.end()) {
    for (const auto& [key, field] : fields->items()) {
      path.push_back(key);
      collect(field, path, out);
      path.pop_back();
    }
  }
  for (const char* element : {"item", "items"}) {
    if (auto e = desc.find(element); e != desc.end() && e->is_object()) {
      path.emplace_back();
      collect(*e, path, out);
      path.pop_back();
    }
  }
}

// Taken from the schema once; the schema is a constant document.
const std::vector<Range>& ranges() {
  static const std::vector<Range> all = [] {
    std::vector<Range> out;
    std::vector<std::string> path;
    const json schema = build_settings_schema();
    for (const auto& [key, section] : schema["sections"].items()) {
      path.push_back(key);
      collect(section, path, out);
      path.pop_back();
    }
    return out;
  }();
  return all;
}

// Where `value` lies against `bound`: below (< 0), on it (0) or above (> 0).
// A value that a 32-bit float holds exactly is compared at that precision,
// so that the float nearest to a decimal bound counts as on it.
int order(const json& value, const json& bound) {
  double v = value.get<double>();
  double b = bound.get<double>();
  if (value.is_number_float()) {
    const auto f = static_cast<float>(v);
    if (static_cast<double>(f) == v) {
      v = f;
      b = static_cast<float>(b);
    }
  }
  return v < b ? -1 : v > b ? 1 : 0;
}

std::string range_message(const Range& r) {
  if (r.port) return std::string(config::kPortMessage);
  if (!r.min.is_null() && !r.max.is_null()) {
    return fmt::format("Must be between {} and {}", r.min.dump(), r.max.dump());
  }
  if (!r.min.is_null()) return fmt::format("Must be at least {}", r.min.dump());
  return fmt::format("Must be at most {}", r.max.dump());
}

// The first element under `value` along r.path (from `at`) that lies
// outside the range; `field` is the path walked so far.
std::optional<AppError> first_outside(const json& value, const Range& r, std::size_t at, std::string& field) {
  if (at == r.path.size()) {
    if (!value.is_number()) return std::nullopt;  // unset, or left to the readers
    const bool outside =
        (!r.min.is_null() && order(value, r.min) < 0) || (!r.max.is_null() && order(value, r.max) > 0);
    if (!outside) return std::nullopt;
    return AppError::validation(field, range_message(r));
  }
  const std::size_t mark = field.size();
  auto step = [&](const json& next, std::string_view segment) -> std::optional<AppError> {
    if (!field.empty()) field += '.';
    field += segment;
    auto found = first_outside(next, r, at + 1, field);
    field.resize(mark);
    return found;
  };
  const std::string& segment = r.path[at];
  if (segment.empty()) {
    if (!value.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = step(value[i], std::to_string(i))) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(segment);
  if (it == value.end()) return std::nullopt;
  return step(*it, segment);
}

}  // namespace

AppResult<void> check_setting_ranges(const config::Config& config) {
  auto written = config.to_json_value();
  if (!written) return Err(std::move(written).error());
  for (const auto& r : ranges()) {
    std::string field;
    if (auto outside = first_outside(*written, r, 0, field)) return Err(std::move(*outside));
  }
  return {};
}

}  // namespace corvane::web_schema
