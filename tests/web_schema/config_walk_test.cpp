// The schema against the configuration readers and validation, field by
// field: the keys it describes, their types, and that every choice and
// every bound it offers is a value the configuration accepts on saving,
// except the disagreements pinned below with their reasons.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "charger_adapters/factory/integration_capabilities.hpp"
#include "config/address_checks.hpp"
#include "config/charger_integration.hpp"
#include "config/evcs_config.hpp"
#include "config/io/json_doc.hpp"
#include "config/io/sections.hpp"
#include "config/model.hpp"
#include "web_schema/setting_ranges.hpp"
#include "web_schema/settings_schema.hpp"

namespace corvane::web_schema {
namespace {

using nlohmann::json;
using StrSet = std::set<std::string>;

template <class Spec>
StrSet keys_of(const Spec& spec) {
  StrSet out;
  for (auto k : spec.keys()) out.emplace(k);
  return out;
}

StrSet minus(StrSet a, const StrSet& b) {
  for (const auto& k : b) a.erase(k);
  return a;
}

StrSet field_keys(const json& section) {
  StrSet out;
  for (const auto& [k, v] : section["fields"].items()) out.insert(k);
  return out;
}

// The bodies of the selectable integrations, each valid on its own; the
// schema's keys of this section are their union plus "type".
json integration_body(const std::string& tag) {
  if (tag == "easee_cloud")
    return {{"type", tag},
            {"username", "owner@example.com"},
            {"password", "pw"},
            {"charger_id", "EHABC123"},
            {"model", "home"},
            {"authorize", false},
            {"smart_charging_light", true}};
  if (tag == "zaptec_cloud")
    return {{"type", tag},
            {"username", "owner@example.com"},
            {"password", "pw"},
            {"charger_id", "01234567-89ab-cdef-0123-456789abcdef"}};
  if (tag == "warp_http")
    return {{"type", tag},
            {"url", "http://192.168.1.50"},
            {"username", "u"},
            {"password", "pw"},
            {"meter_index", 0}};
  if (tag == "goe_http") return {{"type", tag}, {"url", "http://192.168.1.50"}};
  if (tag == "peblar_modbus")
    return {{"type", tag}, {"host", "192.168.1.20"}, {"port", 502}, {"unit_id", 255}};
  if (tag == "keba_modbus" || tag == "bender_modbus")
    return {{"type", tag}, {"host", "192.168.1.20"}, {"port", 502}};
  return {{"type", tag}};
}

const std::vector<std::string> kSelectable = {"dummy",         "alfen",        "goe_http",
                                              "peblar_modbus", "keba_modbus",  "warp_http",
                                              "bender_modbus", "zaptec_cloud", "easee_cloud"};

json default_config_json() {
  auto j = config::Config::default_config().to_json_value();
  EXPECT_TRUE(j.has_value());
  return *j;
}

// Reads the configuration back and validates it as a save does: "" when
// accepted, else the reader's, validation's or the save checks' message.
std::string refusal(const json& cfg) {
  auto c = config::Config::from_json_payload(cfg);
  if (!c) return "read: " + c.error().message;
  auto v = c->validate();
  if (!v) return "validate: " + v.error().message();
  if (auto r = check_setting_ranges(*c); !r) return "range: " + r.error().to_string();
  if (auto a = config::check_address_settings(*c); !a) return "address: " + a.error().to_string();
  return "";
}

// The default configuration with `value` at the schema's field `key` of
// `section` (into the first integration that has the key, and into one
// schedule window for the window's fields); the setting's path comes back in
// `field`.
json with_value(const std::string& section, const std::string& key, const json& value, std::string& field) {
  json cfg = default_config_json();
  field = section + "." + key;
  if (section == "charger_integration") {
    for (const auto& tag : kSelectable) {
      json body = integration_body(tag);
      auto ci = config::ChargerIntegration::from_json_payload(config::doc_from_json(body));
      if (!ci || !ci->to_json_value().contains(key)) continue;
      body[key] = value;
      cfg[section] = body;
      break;
    }
  } else if (section == "schedule") {
    json window = {{"active", true}, {"days", {0}}, {"start_time", "08:00"}, {"end_time", "10:00"}};
    window[key] = value;
    cfg["schedule"]["items"] = json::array({window});
    field = "schedule.items.0." + key;
  } else {
    cfg[section][key] = value;
  }
  return cfg;
}

TEST(SettingsSchemaWalk, DescribesTheConfigurationKeysWithMatchingTypes) {
  using namespace config;
  const json doc = build_settings_schema();
  const json& s = doc["sections"];

  // Every top-level key has a section, except the two that are not settings.
  EXPECT_EQ(minus(keys_of(config_spec()), {"schema_version", "charger_profiles"}), [&] {
    StrSet k;
    for (const auto& [key, v] : s.items()) k.insert(key);
    return k;
  }());

  // Sections with fields: the record's keys less the ones without a descriptor.
  StrSet evcs = keys_of(evcs_config_spec());
  for (const auto& g : {keys_of(auto_mode_settings_spec()), keys_of(phase_switch_settings_spec()),
                        keys_of(overload_settings_spec())})
    evcs.insert(g.begin(), g.end());
  const std::map<std::string, StrSet> expected = {
      {"controls", keys_of(controls_config_spec())},
      {"logging", minus(keys_of(logging_config_spec()), {"console_level", "web_level"})},
      {"pricing", minus(keys_of(pricing_config_spec()), {"granularity"})},
      {"updates", keys_of(updater_config_spec())},
      {"web", keys_of(web_config_spec())},
      {"defaults", keys_of(defaults_config_spec())},
      {"modbus", minus(keys_of(modbus_config_spec()), {"station_id"})},
      {"victron_gx", keys_of(victron_gx_config_spec())},
      {"victron_mqtt", keys_of(victron_mqtt_config_spec())},
      {"modbus_server", minus(keys_of(modbus_server_config_spec()), {"host"})},
      {"evcs", minus(evcs, {"custom_name", "manual_phase_from_state", "auto_phase_from_state"})},
      {"schedule", keys_of(schedule_config_spec())},
  };
  for (const auto& [key, keys] : expected) EXPECT_EQ(field_keys(s[key]), keys) << key;
  EXPECT_EQ(field_keys(s["schedule"]["fields"]["items"]["item"]),
            minus(keys_of(schedule_item_spec()), {"enabled", "days_mask", "start", "end"}));

  StrSet integration{"type"};
  for (const auto& tag : kSelectable) {
    auto ci = ChargerIntegration::from_json_payload(config::doc_from_json(integration_body(tag)));
    ASSERT_TRUE(ci.has_value()) << tag << ": " << ci.error().message;
    const json written = ci->to_json_value();
    for (const auto& [k, v] : written.items()) integration.insert(k);
  }
  EXPECT_EQ(field_keys(s["charger_integration"]), integration);

  // Types against the JSON form of the default configuration (and of one
  // window and of each integration).
  auto type_agrees = [](const json& d, const json& value) {
    const std::string t = d["type"];
    if (value.is_null()) return true;  // an optional left unset
    if (value.is_boolean()) return t == "boolean";
    if (value.is_number_integer())
      return t == "integer" || (t == "enum" && d.value("value_type", "") == "integer");
    if (value.is_number_float()) return t == "number";
    if (value.is_string()) return t == "string" || t == "enum" || t == "time";
    if (value.is_array()) return t == "array" || t == "list";
    return t == "object";
  };
  json cfg = default_config_json();
  for (const auto& [key, section] : s.items()) {
    if (section["type"] != "object") {
      EXPECT_TRUE(type_agrees(section, cfg[key])) << key;
      continue;
    }
    if (key == "charger_integration") continue;
    for (const auto& [f, d] : section["fields"].items()) {
      if (!cfg[key].contains(f)) continue;  // written only when set
      EXPECT_TRUE(type_agrees(d, cfg[key][f])) << key << "." << f;
    }
  }
  json window = {{"active", true},         {"days", {0, 1}},      {"start_time", "08:00"},
                 {"end_time", "10:00"},    {"max_current", 10.0}, {"max_price_per_kwh", 0.25},
                 {"min_battery_soc", 20.0}};
  for (const auto& [f, d] : s["schedule"]["fields"]["items"]["item"]["fields"].items()) {
    EXPECT_TRUE(type_agrees(d, window[f])) << "schedule.items." << f;
  }
  for (const auto& tag : kSelectable) {
    auto ci = ChargerIntegration::from_json_payload(config::doc_from_json(integration_body(tag)));
    const json written = ci->to_json_value();
    for (const auto& [f, v] : written.items()) {
      EXPECT_TRUE(type_agrees(s["charger_integration"]["fields"][f], v)) << tag << "." << f;
    }
  }
}

// The refusals that the schema's offers meet on saving, with their reasons.
const std::map<std::string, std::string> kPinned = {
    // The descriptor's bounds are wider than the integration check (100 to
    // 10000 ms; a reading age from the timeout to 60000 ms).
    {"charger_integration.timeout_ms=30000", "validate"},
    {"charger_integration.stale_after_ms=300000", "validate"},
    // Rule between two fields: the reading age may not be below the timeout.
    {"charger_integration.stale_after_ms=100", "validate"},
    // The empty model is the "not chosen yet" placeholder; the reader refuses it.
    {"charger_integration.model=\"\"", "read"},
    // "Same as Level" must be saved as null: an empty set level is refused.
    {"logging.file_level=\"\"", "validate"},
    // Rule between two fields: the maximum set current may not be below the
    // minimum one (6 A by default).
    {"controls.max_set_current=0.01", "validate"},
    // The station limits start at 0.0 in the editor, but validation wants a
    // positive current.
    {"defaults.intended_set_current=0.0", "validate"},
    {"defaults.station_max_current=0.0", "validate"},
    // Rule between two fields: a window's battery minimum needs a price limit.
    {"schedule.items.min_battery_soc=0", "validate"},
    {"schedule.items.min_battery_soc=100", "validate"},
};

TEST(SettingsSchemaWalk, EveryChoiceAndBoundIsAcceptedOnSaving) {
  const json doc = build_settings_schema();
  const json& s = doc["sections"];
  const json base = default_config_json();
  ASSERT_EQ(refusal(base), "");

  std::map<std::string, std::string> refused;
  auto offer = [&](const std::string& name, const json& cfg) {
    const std::string why = refusal(cfg);
    if (!why.empty()) refused[name] = why;
  };
  auto offers = [](const json& d) {
    std::vector<json> out;
    for (const char* b : {"min", "max"})
      if (d.contains(b)) out.push_back(d[b]);
    for (const auto& v : d.value("values", json::array())) out.push_back(v.is_object() ? v["value"] : v);
    return out;
  };

  for (const auto& [key, section] : s.items()) {
    if (section["type"] != "object") {
      if (key == "timezone") continue;  // checked against the table below
      for (const auto& v : offers(section)) {
        json cfg = base;
        cfg[key] = v;
        offer(key + "=" + v.dump(), cfg);
      }
      continue;
    }
    for (const auto& [f, d] : section["fields"].items()) {
      if (key == "schedule" || (key == "charger_integration" && f == "type")) continue;
      for (const auto& v : offers(d)) {
        json cfg = base;
        if (key == "charger_integration") {
          // Into the first integration that has the key.
          for (const auto& tag : kSelectable) {
            json body = integration_body(tag);
            auto ci = config::ChargerIntegration::from_json_payload(config::doc_from_json(body));
            if (!ci || !ci->to_json_value().contains(f)) continue;
            body[f] = v;
            cfg[key] = body;
            break;
          }
        } else {
          cfg[key][f] = v;
        }
        offer(key + "." + f + "=" + v.dump(), cfg);
      }
    }
  }
  // A window's bounds, each alone in one schedule item.
  const json window = {{"active", true}, {"days", {0}}, {"start_time", "08:00"}, {"end_time", "10:00"}};
  for (const auto& [f, d] : s["schedule"]["fields"]["items"]["item"]["fields"].items()) {
    std::vector<json> vals = offers(d);
    if (f == "days") vals = {d["items"]["min"], d["items"]["max"]};
    for (const auto& v : vals) {
      json cfg = base;
      json item = window;
      item[f] = f == "days" ? json::array({v}) : v;
      cfg["schedule"]["items"] = json::array({item});
      offer("schedule.items." + f + "=" + v.dump(), cfg);
      if (f == "min_battery_soc") {
        // With the price limit the rule asks for, the bound itself passes.
        cfg["schedule"]["items"][0]["max_price_per_kwh"] = 0.3;
        offer("schedule.items." + f + "=" + v.dump() + " with a price limit", cfg);
      }
    }
  }

  std::map<std::string, std::string> kinds;
  for (const auto& [name, why] : refused) kinds[name] = why.substr(0, why.find(':'));
  EXPECT_EQ(kinds, kPinned) << [&] {
    std::string all;
    for (const auto& [name, why] : refused) all += "\n  " + name + " -> " + why;
    return all;
  }();

  // The integration choices are the selectable kinds.
  for (const auto& c : s["charger_integration"]["fields"]["type"]["values"]) {
    EXPECT_TRUE(config::ChargerIntegration::tag_from_str(c["value"].get<std::string>()).has_value()) << c;
  }
}

// Every range the schema states is refused one step beyond each bound when
// a configuration is saved, under the setting's own path, unless the reader
// already refuses the value (a negative count, a byte above 255).
TEST(SettingsSchemaWalk, EveryValueBeyondABoundIsRefusedOnSaving) {
  const json s = build_settings_schema()["sections"];
  std::set<std::string> refused;
  auto expect_refused = [&](const json& cfg, const std::string& field, const std::string& what) {
    auto c = config::Config::from_json_payload(cfg);
    if (!c) return;  // the reader's own refusal
    auto r = check_setting_ranges(*c);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().field(), field) << what;
    EXPECT_TRUE(r.error().message().starts_with("Must be ")) << what << ": " << r.error().message();
    refused.insert(field);
  };
  // One step beyond: 1 for integers, the input's step (or 1) for numbers.
  auto beyond = [](const json& d, const char* bound) {
    const double step = d["type"] == "number" ? d.value("step", 1.0) : 1.0;
    const double sign = std::string(bound) == "min" ? -1.0 : 1.0;
    if (d["type"] == "integer") return json(d[bound].get<std::int64_t>() + static_cast<std::int64_t>(sign));
    return json(d[bound].get<double>() + sign * step);
  };
  for (const auto& [key, section] : s.items()) {
    for (const char* bound : {"min", "max"}) {
      if (section["type"] != "object" && section.contains(bound)) {
        json cfg = default_config_json();
        cfg[key] = beyond(section, bound);
        expect_refused(cfg, key, key + " " + bound);
      }
    }
    if (section["type"] != "object") continue;
    const json& fields = key == "schedule" ? section["fields"]["items"]["item"]["fields"] : section["fields"];
    for (const auto& [f, d] : fields.items()) {
      for (const char* bound : {"min", "max"}) {
        std::string field;
        if (d.contains(bound)) {
          json cfg = with_value(key, f, beyond(d, bound), field);
          expect_refused(cfg, field, field + " " + bound);
        }
        if (d.contains("items") && d["items"].contains(bound)) {  // the weekdays of a window
          json cfg = with_value(key, f, json::array({beyond(d["items"], bound)}), field);
          expect_refused(cfg, field + ".0", field + " element " + bound);
        }
      }
    }
  }
  // Among them the ones that once went through.
  for (const char* field :
       {"poll_interval_ms", "device_instance", "charger_integration.timeout_ms",
        "evcs.feed_in_current_step_a", "evcs.battery_grid_power_timeout_min", "schedule.items.0.days.0",
        "schedule.items.0.max_current", "updates.check_interval_hours"}) {
    EXPECT_TRUE(refused.count(field)) << field;
  }
}

// A 32-bit setting at a decimal bound is on it (0.01 as a float lies just
// below 0.01); the message writes the bounds as the schema does.
TEST(SettingsSchemaWalk, RangeMessagesAndFloatBounds) {
  config::Config c = config::Config::default_config();
  c.controls.min_set_current = 0.0f;
  c.controls.max_set_current = 0.01f;
  EXPECT_TRUE(check_setting_ranges(c));
  c.controls.max_set_current = 0.0099f;
  auto below = check_setting_ranges(c);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().to_string(), "Validation error: controls.max_set_current - Must be at least 0.01");

  c = config::Config::default_config();
  c.evcs.auto_mode.feed_in_current_step_a = 6553.6f;
  EXPECT_EQ(check_setting_ranges(c).error().message(), "Must be between 0.1 and 6553.5");
  c = config::Config::default_config();
  c.defaults.station_max_current = 80.5f;
  EXPECT_EQ(check_setting_ranges(c).error().message(), "Must be between 0.0 and 80.0");
  c = config::Config::default_config();
  c.schedule.items.push_back(config::ScheduleItem{});
  c.schedule.items.push_back(config::ScheduleItem{});
  c.schedule.items[1].days = {0, 9};
  auto day = check_setting_ranges(c);
  ASSERT_FALSE(day);
  EXPECT_EQ(day.error().field(), "schedule.items.1.days.1");
  EXPECT_EQ(day.error().message(), "Must be between 0 and 6");
}

// Every field marked with an address format is checked on saving, and the
// address settings the save checks carry the mark.
TEST(SettingsSchemaWalk, AddressFormatsAreCheckedOnSaving) {
  const json s = build_settings_schema()["sections"];
  std::set<std::string> marked;
  for (const auto& [key, section] : s.items()) {
    if (section["type"] != "object") continue;
    for (const auto& [f, d] : section["fields"].items()) {
      if (!d.contains("format") || d["format"] == "port") continue;
      const std::string format = d["format"];
      marked.insert(key + "." + f + "=" + format);
      std::string field;
      for (const char* bad : {"300.1.2.3", "1.2.3", "host name"}) {
        EXPECT_NE(refusal(with_value(key, f, bad, field)), "") << field << "=" << bad;
      }
      const json good = format == "ipv4" ? "192.168.1.7" : format == "ip" ? "fe80::7" : "gx.local";
      EXPECT_EQ(refusal(with_value(key, f, good, field)), "") << field << "=" << good;
    }
  }
  EXPECT_EQ(marked, (std::set<std::string>{"charger_integration.host=ip", "modbus.ip=ipv4",
                                           "victron_gx.ip=hostname", "victron_mqtt.broker_host=hostname",
                                           "victron_mqtt.management_ip=hostname", "web.host=ip"}));
}

// The port settings are those the one port rule names (config::names_port),
// each marked for the pages; each refuses 0 on saving in the rule's words.
TEST(SettingsSchemaWalk, PortsAreMarkedAndRefusedInOneText) {
  const json s = build_settings_schema()["sections"];
  std::set<std::string> marked;
  std::set<std::string> named;
  for (const auto& [key, section] : s.items()) {
    if (section["type"] != "object") continue;
    for (const auto& [f, d] : section["fields"].items()) {
      config::KeyPath at;
      at.push_key(key);
      at.push_key(f);
      if (config::names_port(at)) named.insert(key + "." + f);
      if (d.value("format", "") != "port") continue;
      marked.insert(key + "." + f);
      EXPECT_EQ(d["min"], 1) << f;
      EXPECT_EQ(d["max"], 65535) << f;
    }
  }
  EXPECT_EQ(marked, named);
  EXPECT_EQ(marked, (std::set<std::string>{"charger_integration.port", "modbus.port", "modbus_server.port",
                                           "victron_gx.port", "victron_mqtt.broker_port", "web.port"}));
  // Outside any other check (modbus.port without an Alfen, the charger's
  // port without its family): the range check says it as the rule does.
  config::Config c = config::Config::default_config();
  c.charger_integration = config::integration::Dummy{};
  c.modbus.port = 0;
  auto r = check_setting_ranges(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field(), "modbus.port");
  EXPECT_EQ(r.error().message(), "Must be a port from 1 to 65535");
}

TEST(SettingsSchemaWalk, ChoicesEqualTheConfigurationNameTables) {
  const json s = build_settings_schema()["sections"];
  auto values_of = [](const json& d) {
    std::vector<std::string> out;
    for (const auto& v : d["values"])
      out.push_back(v.is_object() ? v["value"].get<std::string>() : v.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto names = [](std::span<const std::string_view> t) {
    std::vector<std::string> out(t.begin(), t.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(values_of(s["modbus_server"]["fields"]["evcs_model"]), names(config::evcs_model_names()));
  EXPECT_EQ(values_of(s["evcs"]["fields"]["auto_mode_type"]), names(config::auto_mode_type_names()));
  EXPECT_EQ(values_of(s["evcs"]["fields"]["auto_mode_phase"]), names(config::phase_mode_names()));
  auto easee = names(config::easee_model_names());
  easee.insert(easee.begin(), "");  // the placeholder, pinned above
  EXPECT_EQ(values_of(s["charger_integration"]["fields"]["model"]), easee);
}

// The document's capability records are literals; they must stay what the
// adapter factory reports for each integration.
TEST(SettingsSchemaWalk, CapabilitiesEqualTheFactorysForEachIntegration) {
  const json integrations = build_settings_schema()["charger_integrations"];
  for (const auto& tag : kSelectable) {
    config::Config cfg = config::Config::default_config();
    auto ci = config::ChargerIntegration::from_json_payload(config::doc_from_json(integration_body(tag)));
    ASSERT_TRUE(ci.has_value()) << tag;
    cfg.charger_integration = *ci;
    const json expected(charger_adapters::integration_capabilities(cfg).to_json());
    EXPECT_EQ(integrations[tag]["capabilities"], expected) << tag;
  }
}

}  // namespace
}  // namespace corvane::web_schema
