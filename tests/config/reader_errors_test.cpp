// The configuration readers' failures: each document is read on the YAML
// road (message only) and, as a JSON value, on the JSON road (message and
// key path); both must give the same message.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/json_doc.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/model.hpp"

namespace corvane::config {
namespace {

// One document and the single failure it must cause on both roads.
struct ReaderCase {
  // Document text in YAML. The JSON road gets the same document converted, so a row cannot drift
  // apart between the two.
  const char* yaml;
  // Expected word for word and without a place, since the place is checked separately.
  const char* message;
  // Checked on the JSON road only. A dot stands for the document itself, and list positions are in
  // brackets.
  const char* path;
};

// Where a document has several faults, the one reported follows the sorted keys, not the order in
// the text: `web: 5` before `logging: 5` reports logging, and a bad port written before a bad host
// reports the host. Records may also be written as lists. Too few elements name the record and its
// size; too many give a message of their own. In `[goe_http, u, 1, 2, 3]` the type is not counted,
// so the length is 4 against 3. Infinity and not-a-number read as null, because JSON has no form
// for them. Names of variants and keys are matched with their case.
const ReaderCase kReaderCases[] = {
    // Scalars.
    {"modbus: {ip: a, port: 502.0}", "invalid type: floating point `502.0`, expected u16", "modbus.port"},
    {"modbus: {ip: a, port: -1}", "invalid value: integer `-1`, expected u16", "modbus.port"},
    {"modbus: {ip: a, port: 65536}", "invalid value: integer `65536`, expected u16", "modbus.port"},
    {"modbus: {ip: a, port: '502'}", "invalid type: string \"502\", expected u16", "modbus.port"},
    {"modbus: {ip: a, port: null}", "invalid type: null, expected u16", "modbus.port"},
    {"modbus: {ip: 5}", "invalid type: integer `5`, expected a string", "modbus.ip"},
    {"device_instance: 4294967296", "invalid value: integer `4294967296`, expected u32", "device_instance"},
    {"device_instance: -1", "invalid value: integer `-1`, expected u32", "device_instance"},
    {"position: 256", "invalid value: integer `256`, expected u8", "position"},
    {"poll_interval_ms: -1", "invalid value: integer `-1`, expected u64", "poll_interval_ms"},
    {"poll_interval_ms: 2000.0", "invalid type: floating point `2000.0`, expected u64", "poll_interval_ms"},
    {"poll_interval_ms: .inf", "invalid type: null, expected u64", "poll_interval_ms"},
    {"poll_interval_ms: 'a\"b'", "invalid type: string \"a\\\"b\", expected u64", "poll_interval_ms"},
    {"timezone: 5", "invalid type: integer `5`, expected a string", "timezone"},
    {"timezone:", "invalid type: null, expected a string", "timezone"},
    {"timezone: true", "invalid type: boolean `true`, expected a string", "timezone"},
    {"product_metrics_enabled: 'true'", "invalid type: string \"true\", expected a boolean",
     "product_metrics_enabled"},
    {"product_metrics_enabled: 1", "invalid type: integer `1`, expected a boolean",
     "product_metrics_enabled"},
    {"evcs: {feed_in_start_grid_1p_w: -40000}", "invalid value: integer `-40000`, expected i16",
     "evcs.feed_in_start_grid_1p_w"},
    {"defaults: {intended_set_current: '10', station_max_current: 16}",
     "invalid type: string \"10\", expected f32", "defaults.intended_set_current"},
    {"pricing: {static_rate_eur_per_kwh: .nan, currency_symbol: x}", "invalid type: null, expected f64",
     "pricing.static_rate_eur_per_kwh"},
    // A 32-bit float beyond its range is refused instead of becoming an
    // infinity that would be saved as .inf and refused at the next start.
    {"controls: {current_tolerance: 1e39}",
     "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32",
     "controls.current_tolerance"},
    {"controls: {max_set_current: -3.4028236e38}",
     "invalid value: floating point `-340282360000000000000000000000000000000.0`, expected f32",
     "controls.max_set_current"},
    {"schedule: {items: [{active: true, days: [], start_time: a, end_time: b, max_current: 1e39}]}",
     "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32",
     "schedule.items[0].max_current"},
    // Records.
    {"modbus_server: {port: x, host: 5}", "invalid type: integer `5`, expected a string",
     "modbus_server.host"},
    {"web: []", "invalid length 0, expected struct WebConfig with 6 elements", "web"},
    {"web: [h]", "invalid length 1, expected struct WebConfig with 6 elements", "web"},
    {"modbus: [a, 1, 2, 3, 4]", "invalid length 5, expected fewer elements in array", "modbus"},
    {"modbus:", "invalid type: null, expected struct ModbusConfig", "modbus"},
    {"logging: {}", "missing field `level`", "logging"},
    {"logging: {level: INFO, format: x, max_file_size_mb: 1, backup_count: 2, console_output: true}",
     "missing field `json_format`", "logging"},
    {"web: {port: 1}", "missing field `host`", "web"},
    {"web: 5\nlogging: 5", "invalid type: integer `5`, expected struct LoggingConfig", "logging"},
    {"web: {host: h, port: 1, cors_allowed_origins: [a, 5]}", "invalid type: integer `5`, expected a string",
     "web.cors_allowed_origins[1]"},
    {"web: {host: h, port: 1, cors_allowed_origins: a}", "invalid type: string \"a\", expected a sequence",
     "web.cors_allowed_origins"},
    {"updates: {enabled: true, auto_check: true, auto_update: false, include_prereleases: false, "
     "check_interval_hours: 24, repository: '', access_token: a, github_token: b}",
     "duplicate field `access_token`", "updates"},
    {"charger_profiles: {selected_id: a, name: x}", "unknown field `name`, expected `selected_id` or `items`",
     "charger_profiles.name"},
    {"charger_profiles: {items: []}", "missing field `selected_id`", "charger_profiles"},
    {"schedule: []", "invalid length 0, expected struct ScheduleConfig with 1 element", "schedule"},
    {"schedule: {items: [{active: true, days: [256], start_time: a, end_time: b}]}",
     "invalid value: integer `256`, expected u8", "schedule.items[0].days[0]"},
    {"schedule: {items: [{days: []}]}", "missing field `active`", "schedule.items[0]"},
    {"schedule: {items: [[true, [0], a]]}", "invalid length 3, expected struct ScheduleItem with 11 elements",
     "schedule.items[0]"},
    // Flattened groups are read after the walk; their errors still name the
    // member.
    {"evcs: {balance_power_w: x}", "invalid type: string \"x\", expected u16", "evcs.balance_power_w"},
    {"evcs: {start_soc_percent: 300}", "invalid value: integer `300`, expected u8", "evcs.start_soc_percent"},
    {"evcs: {manual_mode_phase: {single_phase: 1}}", "invalid type: integer `1`, expected unit",
     "evcs.manual_mode_phase"},
    {"evcs: {start_soc_percent: x, auto_mode_type: y}",
     "unknown variant `y`, expected one of `feed_in`, `battery_powered`, `gx_controlled`",
     "evcs.auto_mode_type"},
    {"evcs: [1]", "invalid type: sequence, expected struct EvcsConfig", "evcs"},
    // Enumerations.
    {"evcs: {auto_mode_type: {}}", "invalid value: map, expected map with a single key",
     "evcs.auto_mode_type"},
    {"evcs: {auto_mode_type: {feed_in: null, gx_controlled: null}}",
     "invalid value: map, expected map with a single key", "evcs.auto_mode_type"},
    {"evcs: {auto_mode_type: 3}", "invalid type: integer `3`, expected string or map", "evcs.auto_mode_type"},
    {"evcs: {auto_mode_type: {feed_in: {}}}", "invalid type: map, expected unit",
     "evcs.auto_mode_type.feed_in"},
    {"modbus_server: {evcs_model: {ac22: 1}}", "invalid type: integer `1`, expected unit",
     "modbus_server.evcs_model.ac22"},
    {"modbus_server: {evcs_model: AC22E}",
     "unknown variant `AC22E`, expected one of `evcs32a_v2`, `ac22`, `ac22e`, `ac22ns`, `evcs32a_ns_v2`",
     "modbus_server.evcs_model"},
    // The charger integration: envelope faults name "type", body faults the record.
    {"charger_integration: {type: foo}",
     "unknown variant `foo`, expected one of `dummy`, `alfen`, `modbus`, `easee_cloud`, `zaptec_cloud`, "
     "`bender_modbus`, `keba_modbus`, `warp_http`, `goe_http`, `peblar_modbus`, `peblar_http`",
     "charger_integration.type"},
    {"charger_integration: {type: 5}", "invalid type: integer `5`, expected variant identifier",
     "charger_integration.type"},
    {"charger_integration: [5]", "invalid type: integer `5`, expected variant identifier",
     "charger_integration[0]"},
    {"charger_integration: dummy",
     "invalid type: string \"dummy\", expected internally tagged enum ChargerIntegration",
     "charger_integration"},
    {"charger_integration: {Type: dummy}", "missing field `type`", "charger_integration"},
    {"charger_integration: []", "missing field `type`", "charger_integration"},
    {"charger_integration: [dummy, 1]", "invalid length 1, expected 0 elements in sequence",
     "charger_integration"},
    {"charger_integration: {type: keba_modbus}", "missing field `host`", "charger_integration"},
    {"charger_integration: {type: keba_modbus, host: h, unit_id: 1}",
     "unknown field `unit_id`, expected one of `host`, `port`, `timeout_ms`, `stale_after_ms`",
     "charger_integration"},
    {"charger_integration: {type: peblar_modbus, host: h}", "missing field `port`", "charger_integration"},
    {"charger_integration: {type: bender_modbus, host: h, timeout_ms: -1}",
     "invalid value: integer `-1`, expected u64", "charger_integration"},
    {"charger_integration: [easee_cloud, u]",
     "invalid length 2, expected struct variant ChargerIntegration::EaseeCloud with 8 elements",
     "charger_integration"},
    {"charger_integration: [goe_http, u, 1, 2, 3]", "invalid length 4, expected 3 elements in sequence",
     "charger_integration"},
    {"charger_integration: {type: easee_cloud, username: u, charger_id: c, model: Charge}",
     "unknown variant `Charge`, expected one of `home`, `charge`, `charge_lite`, `charge_core`",
     "charger_integration"},
    {"charger_integration: {type: goe_http, url: 5}", "invalid type: integer `5`, expected a string",
     "charger_integration"},
    {"charger_integration: {type: zaptec_cloud, password: null}", "invalid type: null, expected a string",
     "charger_integration"},
    // The top level.
    {"hello", "invalid type: string \"hello\", expected struct Config", "."},
    {"5", "invalid type: integer `5`, expected struct Config", "."},
    {"[false, {type: dummy}, {ip: 5}]", "invalid type: integer `5`, expected a string", "[2].ip"},
    // Twenty readable elements and one more.
    {"[false, [alfen], [ip], 0, 0, [alfen-eve], [6, 16], [INFO, null, null, null, null, structured, 10, 5, "
     "true, "
     "false], [[]], [], [h, 1], [], [], [], {}, [1, c], [true, true, false, false, 24, ''], 1, UTC, p, "
     "extra]",
     "invalid length 21, expected fewer elements in array", "."},
};

TEST(ConfigReaderErrors, MessageAndKeyPath) {
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.yaml);
    // The text itself must be well formed; the failure under test comes afterwards, when the tree
    // is read into the configuration.
    auto doc = parse_yaml_document(c.yaml);
    ASSERT_TRUE(doc) << doc.error().to_string();

    auto yaml = Config::from_yaml_value(*doc);
    ASSERT_FALSE(yaml);
    EXPECT_EQ(yaml.error().message, c.message);
    // The YAML road leaves the key path empty, so code that needs the place must take it from the
    // fault or use the JSON road.
    EXPECT_TRUE(yaml.error().path.empty());

    // The tree is turned into a JSON value first, so this also covers the conversion: a number
    // keeps its kind, and 502.0 is still reported as floating point and not as the integer 502.
    auto json = Config::from_json_payload(doc_to_json(*doc));
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().message, c.message);
    // For a missing field the path ends at the record that lacks it, as `web` for a missing host.
    // For a fault in a charger's settings it ends at `charger_integration`, without the setting's
    // name.
    EXPECT_EQ(json.error().path.to_string(), c.path);
  }
}

// The same failures in an owner's words, with the whole place: inside a
// charger's settings and the flattened Auto-mode keys too, where the key
// path stops short. Both roads describe them alike; a secret's value is
// never repeated.
TEST(ConfigReaderErrors, OwnersWordsNameTheWholePlace) {
  struct Words {
    const char* yaml;
    // The full place, also where the key path is shorter: a bad keba_modbus port has the path
    // `charger_integration` but the place `charger_integration.port`, and a missing field is named
    // itself.
    const char* at;
    // The value as an owner would recognise it, with text in quotes. Empty where there is no value
    // to show (a missing or unknown key) and where the value belongs to a secret.
    const char* found;
    // Written to follow the name of the place. Ranges stand in for type names: u16 becomes "from 0
    // to 65535", u8 "from 0 to 255".
    const char* phrase;
  };
  // The two password rows give 12345 where text belongs. Neither `found` nor the phrase may
  // contain it, so the phrase just says that the value given is not text, whereas the same fault
  // in the list of origins repeats its 5. An empty value has two wordings: `found` reads "an empty
  // value", while the phrase says that it is empty and what it takes.
  const Words cases[] = {
      {"web: {host: h, port: 99999}", "web.port", "99999", "99999 is not a whole number from 0 to 65535"},
      {"web: {host: h, port: '8088'}", "web.port", "\"8088\"",
       "\"8088\" is not a whole number from 0 to 65535"},
      {"modbus: {ip: a, port: 502.0}", "modbus.port", "502.0", "502.0 is not a whole number from 0 to 65535"},
      {"timezone:", "timezone", "an empty value", "empty; it takes text"},
      {"product_metrics_enabled: 1", "product_metrics_enabled", "1", "1 is not true or false"},
      {"controls: {current_tolerance: x}", "controls.current_tolerance", "\"x\"", "\"x\" is not a number"},
      {"logging: 5", "logging", "5", "5 is not a group of settings"},
      {"web: {host: h, port: 1, cors_allowed_origins: [a, 5]}", "web.cors_allowed_origins[1]", "5",
       "5 is not text"},
      {"charger_integration: {type: teslacharger}", "charger_integration.type", "\"teslacharger\"",
       "\"teslacharger\" is not one of: dummy, alfen, modbus, easee_cloud, zaptec_cloud, bender_modbus, "
       "keba_modbus, warp_http, goe_http, peblar_modbus, peblar_http"},
      {"evcs: {auto_mode_type: 3}", "evcs.auto_mode_type", "3",
       "3 is not one of: feed_in, battery_powered, gx_controlled"},
      {"evcs: {start_soc_percent: 300}", "evcs.start_soc_percent", "300",
       "300 is not a whole number from 0 to 255"},
      {"charger_integration: {type: keba_modbus, host: h, port: 99999}", "charger_integration.port", "99999",
       "99999 is not a whole number from 0 to 65535"},
      {"charger_integration: {type: keba_modbus}", "charger_integration.host", "",
       "missing, and it has no default"},
      {"web: {port: 1}", "web.host", "", "missing, and it has no default"},
      {"charger_integration: {type: keba_modbus, host: h, unit_id: 1}", "charger_integration.unit_id", "",
       "not a setting here; the settings here are: host, port, timeout_ms, stale_after_ms"},
      {"web: {host: h, port: 1, password: 12345}", "web.password", "", "the value given is not text"},
      {"charger_integration: {type: zaptec_cloud, username: u, password: 12345, charger_id: c}",
       "charger_integration.password", "", "the value given is not text"},
      {"hello", ".", "\"hello\"", "\"hello\" is not a group of settings"},
  };
  for (const Words& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = parse_yaml_document(c.yaml);
    ASSERT_TRUE(doc) << doc.error().to_string();
    auto yaml = Config::from_yaml_value(*doc);
    // Read from the same tree as the YAML result; reading it once has not used it up.
    auto json = Config::from_json_payload(doc_to_json(*doc));
    ASSERT_FALSE(yaml);
    ASSERT_FALSE(json);
    // The braces copy both faults into a list, so one set of checks holds the two roads to the
    // same words. A failed check does not tell which road it came from.
    for (const ReadFault& f : {yaml.error().fault, json.error().fault}) {
      EXPECT_EQ(f.at.to_string(), c.at);
      EXPECT_EQ(f.found, c.found);
      EXPECT_EQ(f.phrase(), c.phrase);
    }
  }
}

TEST(ConfigReaderErrors, JsonPathStartsFromTheGivenPath) {
  // The path of the place where the value was found, for a configuration that sits inside a larger
  // document.
  KeyPath start;
  start.push_key("body");
  // The nested braces build the object {"web": {"host": "h", "port": "x"}}, since nlohmann::json
  // takes a list of pairs led by strings as an object. The host is given so that the port is the
  // only fault.
  auto r = Config::from_json_payload(nlohmann::json{{"web", {{"host", "h"}, {"port", "x"}}}}, start);
  ASSERT_FALSE(r);
  // The reader continues the given path and does not begin a new one, so the caller has nothing to
  // join.
  EXPECT_EQ(r.error().path.to_string(), "body.web.port");
}

// Values at the edges that must be read.
TEST(ConfigReaderErrors, EdgeValuesAreRead) {
  // Each number sits on the last value its type can hold, one step inside refusals in the table
  // above: 65535 is read and 65536 refused, 4294967295 is read and 4294967296 refused. The largest
  // 32-bit float is read, while -3.4028236e38 is refused as beyond the range.
  auto doc = parse_yaml_document(
      "controls: {max_set_current: 3.4028235e38, min_set_current: 6, verification_delay: 1}\n"
      "modbus: {ip: a, port: 65535, socket_id: 0}\n"
      "device_instance: 4294967295\n"
      "poll_interval_ms: 18446744073709551615\n"
      "evcs: {feed_in_start_grid_1p_w: -32768, feed_in_increase_grid_w: 32767,\n"
      "       manual_mode_phase: {three_phase: {}}, auto_mode_type: {feed_in: null}}\n");
  ASSERT_TRUE(doc);
  auto c = Config::from_yaml_value(*doc);
  ASSERT_TRUE(c) << c.error().message;
  // Compared exactly: the text must become the largest finite float and not round up to infinity.
  EXPECT_EQ(c->controls.max_set_current, 3.4028235e38f);
  // The document writes 6 and 1 without a decimal point, so whole numbers are accepted where a
  // floating point value is expected. The reverse does not hold: 2000.0 is refused for
  // poll_interval_ms.
  EXPECT_EQ(c->controls.min_set_current, 6.0f);
  EXPECT_EQ(c->controls.verification_delay, 1.0);
  EXPECT_EQ(c->modbus.port, 65535);
  EXPECT_EQ(c->device_instance, 4294967295u);
  // This is 2^64 - 1, too large for a signed 64-bit integer, so the value must stay unsigned on
  // its whole way from the text.
  EXPECT_EQ(c->poll_interval_ms, 18446744073709551615u);
  // The ends of the signed 16-bit range, -32768 and 32767, both come from the flattened keys of
  // `evcs`, which are written side by side in the document but land in the nested `auto_mode`.
  EXPECT_EQ(c->evcs.auto_mode.feed_in_start_grid_1p_w, -32768);
  EXPECT_EQ(c->evcs.auto_mode.feed_in_increase_grid_w, 32767);
  // A captured variant without content accepts an empty mapping.
  EXPECT_EQ(c->evcs.phase_switch.manual_mode_phase, PhaseMode::ThreePhase);
  // This variant is written with null as its content. The table above refuses `{feed_in: {}}` for
  // the same key, so the tolerance for an empty mapping does not extend to auto_mode_type.
  EXPECT_EQ(c->evcs.auto_mode_type, AutoModeType::FeedIn);
}

}  // namespace
}  // namespace corvane::config
