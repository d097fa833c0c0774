// Small builders of the schema's descriptors, shared by the section files.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::web_schema::detail {

using nlohmann::json;

// One descriptor (a field or a section). Members that do not apply are never
// written, so no descriptor holds a null; `advanced` and `required` exist
// only as true. A bound given as an integer stays a JSON integer, one given
// as a double a JSON floating-point number.
class Desc {
 public:
  Desc(std::string_view type, std::string_view title) : j_(json::object()) {
    j_["type"] = type;
    j_["title"] = title;
  }

  template <std::integral I>
  Desc& min(I v) {
    return set("min", json(static_cast<std::int64_t>(v)));
  }
  Desc& min(double v) { return set("min", json(v)); }
  template <std::integral I>
  Desc& max(I v) {
    return set("max", json(static_cast<std::int64_t>(v)));
  }
  Desc& max(double v) { return set("max", json(v)); }
  template <std::integral I>
  Desc& step(I v) {
    return set("step", json(static_cast<std::int64_t>(v)));
  }
  Desc& step(double v) { return set("step", json(v)); }
  Desc& range(std::int64_t lo, std::int64_t hi) { return min(lo).max(hi); }
  Desc& help(std::string_view t) { return set("help", json(t)); }
  Desc& description(std::string_view t) { return set("description", json(t)); }
  Desc& group(std::string_view t) { return set("group", json(t)); }
  Desc& category(std::string_view t) { return set("category", json(t)); }
  Desc& ui(std::string_view t) { return set("ui", json(t)); }
  // "ipv4": an IPv4 address; "ip": an IPv4 or IPv6 address; "hostname": an
  // IP address or a host name; "port": a TCP port, 1 to 65535
  // (config/address_checks.hpp).
  Desc& format(std::string_view t) { return set("format", json(t)); }
  Desc& value_type(std::string_view t) { return set("value_type", json(t)); }
  Desc& required() { return set("required", json(true)); }
  Desc& advanced() { return set("advanced", json(true)); }
  Desc& values(json array) { return set("values", std::move(array)); }
  Desc& items(json element) { return set("items", std::move(element)); }
  Desc& item(json element) { return set("item", std::move(element)); }
  Desc& fields(json object) { return set("fields", std::move(object)); }

  json take() { return std::move(j_); }

 private:
  Desc& set(const char* key, json v) {
    j_[key] = std::move(v);
    return *this;
  }
  json j_;
};

// Field descriptors keyed by configuration key.
class Fields {
 public:
  Fields& add(std::string_view key, Desc d) {
    j_[std::string(key)] = d.take();
    return *this;
  }
  json take() { return std::move(j_); }

 private:
  json j_ = json::object();
};

// An object choice: stored value and shown label.
inline json choice(std::string_view value, std::string_view label) {
  return json{{"label", label}, {"value", value}};
}
inline json choice(std::int64_t value, std::string_view label) {
  return json{{"label", label}, {"value", value}};
}

using Pair = std::pair<std::string_view, std::string_view>;

inline json object_choices(std::initializer_list<Pair> pairs) {
  json a = json::array();
  for (const auto& [v, l] : pairs) a.push_back(choice(v, l));
  return a;
}

inline json plain_choices(std::initializer_list<std::string_view> names) {
  json a = json::array();
  for (auto n : names) a.push_back(json(n));
  return a;
}

// The section descriptors of each group of sections, inserted into
// `sections` under their keys.
void add_charger_sections(json& sections);  // charger_integration, controls
void add_service_sections(json& sections);  // logging, poll interval, metrics, pricing, timezone, updates
void add_station_sections(json& sections);  // web, defaults, device_instance, modbus
void add_gx_sections(json& sections);  // victron_gx, victron_mqtt, persistence_path, modbus_server, position
void add_schedule_section(json& sections);  // schedule
void add_evcs_section(json& sections);      // evcs

}  // namespace corvane::web_schema::detail
