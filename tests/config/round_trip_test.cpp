// The written forms of the configuration: the golden YAML of the built-in
// configuration, round trips through YAML and JSON, and the readers'
// absent-key values.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/io/json_doc.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/model.hpp"

namespace corvane::config {
namespace {

// Reads in binary mode so that line ends reach the comparison unchanged. A file that cannot be
// opened gives an empty string, so it shows up as a mismatch with the golden text and not as an
// open error.
std::string read_data_file(const char* name) {
  std::ifstream in(std::string(CORVANE_CONFIG_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands errors back instead of failing the test, so that tests can also check rejected input. A
// YAML syntax error is wrapped in a ReadError with an empty path, as it belongs to no key.
ReadResult<Config> read_yaml_text(const std::string& text) {
  auto doc = parse_yaml_document(text);
  if (!doc) return Err(ReadError{doc.error().to_string(), {}});
  return Config::from_yaml_value(*doc);
}

// A failure to write is returned as a ReadError too, so callers check one result for both
// directions.
ReadResult<Config> through_json(const Config& c) {
  auto json = c.to_json_value();
  if (!json) return Err(ReadError{json.error().to_string(), {}});
  // Through the JSON text, as the web API sends it.
  return Config::from_json_payload(nlohmann::json::parse(json->dump()));
}

// A configuration that differs from the defaults everywhere a writer has a
// choice to make.
Config rich_config() {
  Config c = Config::default_config();
  c.product_metrics_enabled = true;
  integration::EaseeCloud easee;
  easee.username = "user@example.com";
  // Holds a colon followed by a space, which would start a mapping if the writer left it unquoted.
  easee.password = "p: w#d";
  // All digits, yet a string: unquoted it would read back as a number.
  easee.charger_id = "12345";
  easee.model = EaseeModel::ChargeLite;
  easee.authorize = true;
  easee.smart_charging_light = true;
  c.charger_integration = easee;
  c.modbus = {"10.0.0.5", 1502, 2, 200};
  // The largest unsigned 32-bit value; a signed 32-bit step on the way would break it.
  c.device_instance = 4294967295u;
  c.position = 1;
  c.defaults = {0.1f, 32.5f};
  c.logging.level = "debug";
  // Set but empty, which must stay distinct from the unset level that the defaults write as null.
  c.logging.console_level = "";
  c.logging.file = "/var/log/corvane.log";
  c.logging.json_format = true;
  ScheduleItem item;
  item.active = true;
  item.days = {0, 1, 2, 3, 4};
  item.start_time = "22:00";
  item.end_time = "06:00";
  item.max_current = 6.3f;
  item.max_price_per_kwh = -0.05;
  item.min_battery_soc = 1e-7;
  item.enabled = 1;
  item.days_mask = 31;
  // A string that YAML takes for a boolean unless it is quoted. The origins "null" and "10" below
  // test the same for null and a number.
  item.start = "true";
  // The second item keeps its defaults, so the list covers both filled and unset optional fields.
  c.schedule.items = {item, ScheduleItem{}};
  c.controls.current_tolerance = 1e-7f;
  c.controls.max_set_current = 1e13f;
  c.controls.verification_delay = 2.5e20;
  c.web.cors_allowed_origins = {"https://a.example", "null", "10"};
  // The quote characters belong to the value, so the writer must escape them and not mistake them
  // for quoting.
  c.web.password = "'quoted'";
  c.modbus_server.evcs_model = EvcsModel::Ac22e;
  c.victron_mqtt.management_ip = "";
  c.victron_gx.ip = "192.168.1.20";
  // A line break inside a value must come back as a line break, not as a folded space.
  c.evcs.custom_name = "Garage\nleft";
  c.evcs.auto_mode_type = AutoModeType::FeedIn;
  c.evcs.auto_mode.feed_in_current_step_a = 0.3f;
  c.evcs.auto_mode.emulated_battery_power_w = -32768;
  c.evcs.phase_switch.auto_mode_phase = PhaseMode::SingleOrThreePhase;
  c.evcs.phase_switch.manual_phase_from_state = true;
  c.evcs.phase_switch.auto_phase_from_state = true;
  c.evcs.overload.input_current_limit_a = 16.0f;
  c.pricing.static_rate_eur_per_kwh = 1.0;
  c.pricing.currency_symbol = "$";
  c.updates = {false, false, true, true, 0, "https://git.example/x", "tok"};
  // The largest unsigned 64-bit value. A double cannot hold it exactly, so it must stay an integer
  // in both formats.
  c.poll_interval_ms = 18446744073709551615u;
  c.timezone = "Europe/Amsterdam";
  c.persistence_path = "/data/my state.json";
  return c;
}

TEST(ConfigWrite, DefaultYamlMatchesGolden) {
  Config c = Config::default_config();
  // The golden file contains this path, so it is set here and not taken from the defaults.
  c.persistence_path = "/data/corvane/state.json";
  // Compares the whole text, so a change to key order, quoting or number form in the writer also
  // needs a new golden file.
  EXPECT_EQ(c.to_yaml_text(), read_data_file("default_config.yaml"));
}

TEST(ConfigWrite, DefaultsRoundTripThroughYamlAndJson) {
  const Config c = Config::default_config();
  auto from_yaml = read_yaml_text(c.to_yaml_text());
  ASSERT_TRUE(from_yaml) << from_yaml.error().message;
  // A key missing from the writer would pass here, because the reader fills an absent key with the
  // same default. The rich configuration in the next test is there to expose such a loss.
  EXPECT_EQ(*from_yaml, c);
  auto from_json = through_json(c);
  ASSERT_TRUE(from_json) << from_json.error().message;
  EXPECT_EQ(*from_json, c);
}

TEST(ConfigWrite, RichConfigRoundTripsThroughYamlAndJson) {
  const Config c = rich_config();
  auto from_yaml = read_yaml_text(c.to_yaml_text());
  ASSERT_TRUE(from_yaml) << from_yaml.error().message << "\n" << c.to_yaml_text();
  EXPECT_EQ(*from_yaml, c) << c.to_yaml_text();
  auto from_json = through_json(c);
  ASSERT_TRUE(from_json) << from_json.error().message;
  EXPECT_EQ(*from_json, c);
}

TEST(ConfigWrite, EveryChargerKindRoundTrips) {
  using namespace integration;
  // One entry for each kind under test; a new kind has to be added by hand, as nothing here finds
  // it. Some values are awkward on purpose: empty strings, a zero, and the text "null", which must
  // not come back as a null.
  const ChargerIntegration kinds[] = {
      Dummy{},
      Alfen{},
      EaseeCloud{"u", "", "c", EaseeModel::ChargeCore, false, false, 1, 2},
      ZaptecCloud{"u", "p", "uuid", 10000, 90000},
      BenderModbus{"10.0.0.2", 503, 3000, 15000},
      KebaModbus{"keba", 502, 3000, 30000},
      WarpHttp{"http://warp", "", "", 2, 3000, 15000},
      GoeHttp{"http://goe", 1, 0},
      PeblarModbus{"peblar", 502, 255, 3000, 15000},
      PeblarHttp{"http://peblar", "null", 3000, 15000},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.tag());
    Config c = Config::default_config();
    c.charger_integration = kind;
    auto from_yaml = read_yaml_text(c.to_yaml_text());
    ASSERT_TRUE(from_yaml) << from_yaml.error().message;
    // Only the charger is compared; the rest of the configuration is covered by the two tests
    // above.
    EXPECT_EQ(from_yaml->charger_integration, kind);
    auto from_json = through_json(c);
    ASSERT_TRUE(from_json) << from_json.error().message;
    EXPECT_EQ(from_json->charger_integration, kind);
  }
}

TEST(ConfigWrite, SectionForms) {
  const std::string yaml = rich_config().to_yaml_text();
  // Keys that are written only when set, and in their places.
  EXPECT_NE(yaml.find("  web_level: null\n  file: /var/log/corvane.log\n  format: structured\n"),
            std::string::npos);
  EXPECT_NE(yaml.find("  relays_off_delay_ms: 2000\n  manual_phase_from_state: true\n"
                      "  auto_phase_from_state: true\n  overload_protection: false\n"),
            std::string::npos);
  // Quotes appear only where plain text would change meaning: the password because of its colon
  // and space, the charger id because it is all digits. The user name stays plain.
  EXPECT_NE(yaml.find("charger_integration:\n  type: easee_cloud\n  username: user@example.com\n"
                      "  password: 'p: w#d'\n  charger_id: '12345'\n  model: charge_lite\n"
                      "  authorize: true\n  smart_charging_light: true\n"),
            std::string::npos);
  // The times are written without quotes, and the round trip above shows that they still read back
  // as strings.
  EXPECT_NE(yaml.find("    start_time: 22:00\n    end_time: 06:00\n    max_current: 6.3\n"
                      "    max_price_per_kwh: -0.05\n    min_battery_soc: 1e-7\n"),
            std::string::npos);
  EXPECT_NE(yaml.find("  current_tolerance: 1e-7\n"), std::string::npos);
  // YAML writes the exponent without a plus sign, unlike the revision text, which has 1e+13 for
  // the same float.
  EXPECT_NE(yaml.find("  max_set_current: 1e13\n"), std::string::npos);
  EXPECT_NE(yaml.find("  static_rate_eur_per_kwh: 1.0\n"), std::string::npos);
  // The model has both of these fields, but the writer leaves them out.
  EXPECT_EQ(yaml.find("granularity"), std::string::npos);
  EXPECT_EQ(yaml.find("charger_profiles"), std::string::npos);

  auto json = rich_config().to_json_value();
  ASSERT_TRUE(json);
  // JSON numbers are doubles, so a float shows the digits of its widened value: 0.1f becomes
  // 0.10000000149011612. The YAML text uses the float's own short form, as with 6.3 above.
  EXPECT_EQ((*json)["defaults"]["intended_set_current"].dump(), "0.10000000149011612");
  // The key sits directly under evcs, although the model keeps the value in the nested auto_mode.
  EXPECT_EQ((*json)["evcs"]["feed_in_current_step_a"].dump(), "0.30000001192092896");
  EXPECT_EQ((*json)["schedule"]["items"][0]["max_current"].dump(), "6.300000190734863");
  EXPECT_FALSE(json->contains("charger_profiles"));
  EXPECT_FALSE(json->contains("schema_version"));
  EXPECT_FALSE((*json)["pricing"].contains("granularity"));
  EXPECT_FALSE((*json)["victron_mqtt"].contains("display_name"));
  EXPECT_EQ((*json)["updates"]["access_token"], "tok");

  // Unset optional keys are left out where the section says so.
  auto plain = Config::default_config().to_json_value();
  ASSERT_TRUE(plain);
  // Unset values take two forms: file is left out altogether, while console_level is present as
  // null. A consumer of the object has to handle both.
  EXPECT_FALSE((*plain)["logging"].contains("file"));
  EXPECT_TRUE((*plain)["logging"]["console_level"].is_null());
  EXPECT_FALSE((*plain)["evcs"].contains("manual_phase_from_state"));
  EXPECT_TRUE((*plain)["evcs"]["custom_name"].is_null());
  EXPECT_EQ((*plain)["controls"]["update_difference_threshold"].dump(), "0.10000000149011612");
  // This field is a double, so 0.1 stays short, unlike the float threshold on the line before.
  EXPECT_EQ((*plain)["controls"]["verification_delay"].dump(), "0.1");
  // This kind writes nothing but its type.
  EXPECT_EQ((*plain)["charger_integration"].dump(), R"({"type":"alfen"})");
}

TEST(ConfigWrite, JsonObjectListsTopLevelKeysInByteOrder) {
  auto json = Config::default_config().to_json_value();
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  // The list is complete, so a new top-level section must be added here at its sorted place. A
  // name that is the start of another comes first, as modbus does before modbus_server.
  EXPECT_EQ(keys, (std::vector<std::string>{"charger_integration", "controls", "defaults", "device_instance",
                                            "evcs", "logging", "modbus", "modbus_server", "persistence_path",
                                            "poll_interval_ms", "position", "pricing",
                                            "product_metrics_enabled", "schedule", "timezone", "updates",
                                            "victron_gx", "victron_mqtt", "web"}));
}

TEST(ConfigWrite, NonFiniteFloatsAreWrittenButNotReadBack) {
  Config c = Config::default_config();
  c.controls.current_tolerance = std::numeric_limits<float>::infinity();
  const std::string yaml = c.to_yaml_text();
  EXPECT_NE(yaml.find("  current_tolerance: .inf\n"), std::string::npos);
  auto from_yaml = read_yaml_text(yaml);
  ASSERT_FALSE(from_yaml);
  // The reader treats .inf as null, so the message speaks of null. A file saved with an infinity
  // could not be loaded again.
  EXPECT_EQ(from_yaml.error().message, "invalid type: null, expected f32");

  auto json = c.to_json_value();
  ASSERT_TRUE(json);
  // The value is already null in the object, before any text is made from it, so it is passed on
  // below without a trip through dump.
  EXPECT_TRUE((*json)["controls"]["current_tolerance"].is_null());
  auto from_json = Config::from_json_payload(*json);
  ASSERT_FALSE(from_json);
  // The error path names the offending key by its section, so the message can point the user to
  // it.
  EXPECT_EQ(from_json.error().path.to_string(), "controls.current_tolerance");
}

// A value beyond the 32-bit range must not reach the saved file as .inf.
TEST(ConfigWrite, OutOfRangeFloatNeverReachesTheFile) {
  // 1e39 is above the largest float, about 3.4028235e38. It is refused on reading; were it turned
  // into infinity, the next save would write .inf and the load after that would fail.
  auto c = read_yaml_text("controls: {current_tolerance: 1e39}\n");
  ASSERT_FALSE(c);
  // The largest finite float is still accepted and has to survive a write and a second read
  // exactly.
  auto ok = read_yaml_text("controls: {current_tolerance: 3.4028235e38}\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::isfinite(ok->controls.current_tolerance));
  auto again = read_yaml_text(ok->to_yaml_text());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->controls.current_tolerance, ok->controls.current_tolerance);
}

TEST(ConfigRead, AbsentKeysTakeTheBuiltInValues) {
  const Config defaults = Config::default_config();
  auto empty = read_yaml_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, defaults);
  // Stated as fixed values besides the comparison with the defaults, because the positional form
  // in the next test gives the opposite for both flags.
  EXPECT_TRUE(empty->updates.enabled);
  EXPECT_FALSE(empty->updates.auto_update);

  // Skipped: schema_version and keys outside the table.
  auto skipped = read_yaml_text("schema_version: 7\nregisters_old: [1, {a: b}]\nposition: 1\n");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->position, 1);

  // Sections whose keys all have defaults read the same from an empty mapping
  // or an empty sequence.
  auto empties =
      read_yaml_text("controls: []\nmodbus_server: {}\nvictron_mqtt: []\nvictron_gx: {}\nevcs: {}\n");
  ASSERT_TRUE(empties);
  EXPECT_EQ(*empties, defaults);
}

TEST(ConfigRead, PositionalFormLeavesUpdatesAtTheirOlderValues) {
  // An array is read by position, and an empty one leaves every field to its fallback. For the
  // updates section that fallback differs from the one used when a mapping lacks the key.
  auto c = Config::from_json_payload(nlohmann::json::array());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->updates.enabled);
  EXPECT_TRUE(c->updates.auto_check);
  EXPECT_TRUE(c->updates.auto_update);
  Config expected = Config::default_config();
  // Takes over the section that was checked above, so the comparison shows that everything else
  // equals the built-in values.
  expected.updates = c->updates;
  EXPECT_EQ(*c, expected);

  // The first three positions are the metrics flag, the charger and the modbus section, and nested
  // sections may be positional too. [host, 1] sets only the address and the port, so socket_id
  // falls back to 1.
  auto partial = read_yaml_text("[true, [dummy], [host, 1]]");
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_TRUE(partial->product_metrics_enabled);
  EXPECT_EQ(partial->charger_integration, ChargerIntegration(integration::Dummy{}));
  EXPECT_EQ(partial->modbus.ip, "host");
  EXPECT_EQ(partial->modbus.port, 1);
  EXPECT_EQ(partial->modbus.socket_id, 1);
}

TEST(ConfigRead, AliasesAndLeftovers) {
  // The type name modbus is read as Alfen, with its host and port skipped, and gitlab_token fills
  // access_token. The integer rate 1 is accepted for a floating-point field.
  auto c = read_yaml_text(
      "charger_integration: {type: modbus, host: old, port: 1}\n"
      "updates: {enabled: true, auto_check: true, auto_update: false, include_prereleases: false,\n"
      "          check_interval_hours: 24, repository: r, gitlab_token: t}\n"
      "charger_profiles: {selected_id: x, items: [a, 1, {b: [c]}]}\n"
      "pricing: {static_rate_eur_per_kwh: 1, currency_symbol: x, granularity: hourly}\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->charger_integration, ChargerIntegration(integration::Alfen{}));
  EXPECT_EQ(c->updates.access_token, "t");
  EXPECT_EQ(c->charger_profiles.selected_id, "x");
  // The profile items are kept as untyped values, so a string, a number and a mapping can stand in
  // one list.
  ASSERT_EQ(c->charger_profiles.items.size(), 3u);
  EXPECT_TRUE(c->charger_profiles.items[2].is_map());
  EXPECT_EQ(c->pricing.static_rate_eur_per_kwh, 1.0);
  EXPECT_EQ(c->pricing.granularity, "hourly");

  // Written back: "alfen", the token under access_token, no charger_profiles,
  // no granularity; read again the granularity is the default.
  const std::string yaml = c->to_yaml_text();
  // The modbus section follows the type line at once, which shows that the old host and port were
  // not carried over.
  EXPECT_NE(yaml.find("charger_integration:\n  type: alfen\nmodbus:"), std::string::npos);
  EXPECT_NE(yaml.find("  access_token: t\n"), std::string::npos);
  auto again = read_yaml_text(yaml);
  ASSERT_TRUE(again);
  // The hourly value is lost by saving: the key is not written, so the second read falls back to
  // the default.
  EXPECT_EQ(again->pricing.granularity, "quarter_hour");
  EXPECT_EQ(again->charger_profiles, LegacyChargerProfiles{});
}

TEST(ConfigRead, RuntimeFieldsAreNeitherReadNorWritten) {
  // The three fields set below do not survive the trip, so the result must equal the untouched
  // defaults and not this object.
  Config c = Config::default_config();
  c.victron_mqtt.display_name = "Garage";
  c.victron_mqtt.control_panel_managed = true;
  c.modbus_server.control_panel_address = Ipv4Octets{127, 77, 1, 2};
  auto back = read_yaml_text(c.to_yaml_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Config::default_config());
}

}  // namespace
}  // namespace corvane::config
