// Configuration validation: every check with its field and message, in the
// fixed order (a configuration with several faults shows the first), and
// the steps around it (normalisation, run-time overrides, stored secrets).
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/effective.hpp"
#include "config/validate.hpp"
#include "logging/level.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config {
namespace {

using corvane::testing::TempDir;

// NaN compares false with every number, so a range test that only looks for values below or above
// its limits would let it through. The rows using it hold the checks to refusing it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A configuration that passes validation, as the first row of the table below confirms, so a
// failure in a test comes from the change made to it. Each call builds a new one, and no change
// carries over to the next case.
Config base() {
  Config c = Config::default_config();
  c.persistence_path = "/srv/corvane/state.json";
  return c;
}

// One row of the table: a change applied to a fresh base() and the first failure expected from it.
// When the field is the empty string, the configuration must pass and the message is not read.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  const char* field;    // "" when the configuration passes
  const char* message;  // the message of the first failure
};

// These texts are compared whole, so a change of wording in the validator has to be made here as
// well. Those named here are shared by several rows or too long to sit in one.
constexpr const char* kExclusive = "The Modbus EVCS and MQTT/VREG producers are mutually exclusive";
constexpr const char* kIdentity = "Must be a non-empty MQTT identity without whitespace, '/', '+', or '#'";
constexpr const char* kName = "The charger name must fit 44 bytes without control characters";
// The adjacent literals join into a single string, so the space at the end of a piece is part of
// the expected message.
constexpr const char* kProfiles =
    "Custom Modbus profiles have been retired. Select a supported charger integration and remove "
    "charger_profiles. Existing custom mappings are not applied.";
constexpr const char* kPortWords = "Must be a port from 1 to 65535";
constexpr const char* kPrice = "Price limit must be a finite number; zero and negative prices are allowed";
constexpr const char* kSoc = "Battery minimum requires a price limit and must be between 0 and 100 percent";
// The built-in max set current is 16 A.
constexpr const char* kMinCurrent = "Must be between 0 and the max set current (16 A)";
constexpr const char* kTimezone = "Must be a valid IANA timezone such as Europe/Amsterdam";
constexpr const char* kVerbose =
    "TRACE and DEBUG are temporary runtime log levels; use the Logs view to enable them for 15 minutes";
constexpr const char* kLevel = "Must be one of INFO, WARN, WARNING, ERROR, or CRITICAL";
constexpr const char* kOrigin = "Each origin must be an absolute http(s) origin without a path or query";
constexpr const char* kPeblarHttp =
    "Peblar now uses Modbus TCP. Enable ReadWrite Modbus access on the charger and enter its IP address and "
    "TCP "
    "port in Settings. The saved REST connection cannot be reused automatically.";

// The MQTT fields are checked only while MQTT is on, so a row about one of them has to call this
// first. base() leaves the Modbus server off, which keeps the check for two producers from failing
// ahead of the field under test.
void mqtt_on(Config& c) {
  c.victron_mqtt.enabled = true;
}

// Sets just the two limits a schedule price check reads and leaves the rest of the item at its
// defaults; std::nullopt means that the limit is not given.
ScheduleItem item(std::optional<double> price, std::optional<double> soc) {
  ScheduleItem i;
  i.max_price_per_kwh = price;
  i.min_battery_soc = soc;
  return i;
}

// The numbers in the row groups follow the order of the checks. A row with two faults pins that
// order, because it expects the failure of the earlier check; a row with an empty field marks a
// value that must still be accepted. A check that is added or moved needs a row pairing it with
// its neighbour.
const Case kCases[] = {
    {"defaults pass", [](Config&) {}, "", ""},
    // 1: the producers, before anything else.
    {"both producers, bad MQTT fields too",
     [](Config& c) {
       // The blank broker host and position 7 would each fail a later check. The result must name
       // the two producers all the same.
       c.modbus_server.enabled = true;
       mqtt_on(c);
       c.victron_mqtt.broker_host = "";
       c.position = 7;
     },
     "modbus_server.enabled/victron_mqtt.enabled", kExclusive},
    // 2: the MQTT fields, only while MQTT is on.
    {"MQTT off: its fields are not checked",
     [](Config& c) {
       // Each of these three values fails in a row below once MQTT is on or, for the inner space,
       // in the same form; with MQTT off none of them may count.
       c.victron_mqtt.broker_host = "";
       c.victron_mqtt.client_id = "a b";
       c.victron_mqtt.management_ip = "";
     },
     "", ""},
    {"blank broker host",
     [](Config& c) {
       mqtt_on(c);
       // A space and a tab count as blank, so the host is judged after trimming. Port 0 is the
       // second fault and shows that the host is checked before the port.
       c.victron_mqtt.broker_host = " \t";
       c.victron_mqtt.broker_port = 0;
     },
     "victron_mqtt.broker_host", "Broker host cannot be empty"},
    {"broker port 0",
     [](Config& c) {
       mqtt_on(c);
       c.victron_mqtt.broker_port = 0;
       // An empty client id is also refused, but only after the port, so the port must be the
       // field reported.
       c.victron_mqtt.client_id = "";
     },
     "victron_mqtt.broker_port", kPortWords},
    {"client id with /",
     [](Config& c) {
       mqtt_on(c);
       c.victron_mqtt.client_id = "ev/1";
     },
     "victron_mqtt.client_id", kIdentity},
    {"client id with an inner space",
     [](Config& c) {
       mqtt_on(c);
       c.victron_mqtt.client_id = "ev 1";
     },
     "victron_mqtt.client_id", kIdentity},
    {"client id with U+00A0",
     [](Config& c) {
       mqtt_on(c);
       // U+00A0 is whitespace outside ASCII, so a check limited to ASCII blanks would miss it. The
       // escape takes exactly four hex digits, which leaves the final 1 as a character of its own.
       c.victron_mqtt.client_id = "ev\u00a01";
     },
     "victron_mqtt.client_id", kIdentity},
    {"client id with + and a bad device id",
     [](Config& c) {
       mqtt_on(c);
       // Both identities fail with the same message, so only the field name tells that the client
       // id is checked before the device id.
       c.victron_mqtt.client_id = "ev+";
       c.victron_mqtt.device_id = "#";
     },
     "victron_mqtt.client_id", kIdentity},
    {"client id beyond ASCII passes",
     [](Config& c) {
       mqtt_on(c);
       // Bytes above 0x7F are no fault in themselves: this letter is two bytes in UTF-8 and
       // passes, while the non-breaking space above, also two bytes, does not.
       c.victron_mqtt.client_id = "z\u00e4hler";
     },
     "", ""},
    {"device id of spaces (not trimmed)",
     [](Config& c) {
       mqtt_on(c);
       c.victron_mqtt.device_id = "   ";
     },
     "victron_mqtt.device_id", kIdentity},
    {"empty device id",
     [](Config& c) {
       mqtt_on(c);
       c.victron_mqtt.device_id = "";
     },
     "victron_mqtt.device_id", kIdentity},
    {"blank management address",
     [](Config& c) {
       mqtt_on(c);
       c.victron_mqtt.management_ip = " ";
     },
     "victron_mqtt.management_ip", "Management address cannot be empty"},
    // 3: the charger name.
    {"name of 44 ASCII letters", [](Config& c) { c.evcs.custom_name = std::string(44, 'a'); }, "", ""},
    {"name of 45 ASCII letters", [](Config& c) { c.evcs.custom_name = std::string(45, 'a'); },
     "evcs.custom_name", kName},
    {"name of 15 three-byte characters",
     [](Config& c) {
       std::string s;
       // The limit counts UTF-8 bytes and not characters: 15 signs of 3 bytes each make 45, one
       // more than the 44 allowed.
       for (int i = 0; i < 15; ++i) s += "\u20ac";
       c.evcs.custom_name = s;
     },
     "evcs.custom_name", kName},
    {"name with a tab", [](Config& c) { c.evcs.custom_name = "Garage\t2"; }, "evcs.custom_name", kName},
    {"name with a C1 control", [](Config& c) { c.evcs.custom_name = "Garage\u0085"; }, "evcs.custom_name",
     kName},
    {"name with U+00A0 and an empty name pass", [](Config& c) { c.evcs.custom_name = "Garage\u00a02"; }, "",
     ""},
    {"empty name", [](Config& c) { c.evcs.custom_name = ""; }, "", ""},
    // 4: the charger integration's own checks, passed on.
    {"retired Peblar REST, before the profiles",
     [](Config& c) {
       // The selected profile is a fault too, but of a later check, so the integration's own error
       // has to come out first.
       c.charger_integration = integration::PeblarHttp{"http://10.0.0.2", "t"};
       c.charger_profiles.selected_id = "x";
     },
     "charger_integration.type", kPeblarHttp},
    {"KEBA with a host name",
     [](Config& c) {
       c.charger_integration = integration::KebaModbus{"keba.local", 502, 3000, 30000};
     },
     "charger_integration.host", "Must be an IP address, such as 192.168.1.100"},
    // 5: retired profiles.
    {"another profile", [](Config& c) { c.charger_profiles.selected_id = "alfen-eve "; }, "charger_profiles",
     kProfiles},
    {"profile items", [](Config& c) { c.charger_profiles.items.push_back(DocValue::map()); },
     "charger_profiles", kProfiles},
    // 6: Alfen's connection.
    {"Alfen without an address (no charger set up yet)", [](Config& c) { c.modbus.ip = ""; }, "", ""},
    {"Alfen without an address keeps its other checks",
     [](Config& c) {
       // An empty address means that no charger is set up yet and is accepted alone, but it does
       // not switch off the rest of the group: port 0 is still refused.
       c.modbus.ip = "";
       c.modbus.port = 0;
     },
     "modbus.port", kPortWords},
    {"Alfen address of a space is not empty", [](Config& c) { c.modbus.ip = " "; }, "", ""},
    {"Alfen port 0", [](Config& c) { c.modbus.port = 0; }, "modbus.port", kPortWords},
    {"Alfen port 0 and socket 3: the port first",
     [](Config& c) {
       // Socket 3 fails by itself in the next row; here it must stay hidden behind the port.
       c.modbus.port = 0;
       c.modbus.socket_id = 3;
     },
     "modbus.port", kPortWords},
    {"Alfen socket 3", [](Config& c) { c.modbus.socket_id = 3; }, "modbus.socket_id",
     "Must be 1 or 2: the socket the Alfen charges on"},
    {"Alfen socket 2", [](Config& c) { c.modbus.socket_id = 2; }, "", ""},
    {"Alfen station 1", [](Config& c) { c.modbus.station_id = 1; }, "modbus.station_id",
     "Must be 200: an Alfen answers its charging settings as Modbus station 200"},
    {"another charger ignores modbus",
     [](Config& c) {
       c.charger_integration = integration::Dummy{};
       // With the Alfen integration, port 0 alone would be refused. These fields are read only for
       // that integration, so any other one leaves them unchecked.
       c.modbus = ModbusConfig{"", 0, 9, 9};
     },
     "", ""},
    // 7: schedule prices.
    {"battery minimum 0 with a negative price", [](Config& c) { c.schedule.items = {item(-0.1, 0.0)}; }, "",
     ""},
    {"battery minimum without a price",
     [](Config& c) {
       // The first item is complete and passes; the second has a battery minimum but no price.
       // Items are counted from 0 in the field name, so the failure is reported at items.1.
       c.schedule.items = {item(0.2, 50.0), item(std::nullopt, 50.0)};
     },
     "schedule.items.1.min_battery_soc", kSoc},
    {"battery minimum above 100", [](Config& c) { c.schedule.items = {item(0.2, 100.5)}; },
     "schedule.items.0.min_battery_soc", kSoc},
    {"NaN price before its battery minimum", [](Config& c) { c.schedule.items = {item(std::nan(""), -1.0)}; },
     "schedule.items.0.max_price_per_kwh", kPrice},
    {"infinite price", [](Config& c) { c.schedule.items = {item(INFINITY, std::nullopt)}; },
     "schedule.items.0.max_price_per_kwh", kPrice},
    // 8: position.
    {"position 2, before the currents",
     [](Config& c) {
       // A zero intended current fails in a row below, so this row shows that the position is
       // checked before the currents.
       c.position = 2;
       c.defaults.intended_set_current = 0;
     },
     "position", "Must be 0 (AC output) or 1 (AC input)"},
    // 9-12: currents.
    {"intended current 0", [](Config& c) { c.defaults.intended_set_current = 0.0f; },
     "defaults.intended_set_current", "Must be positive"},
    {"intended current -0", [](Config& c) { c.defaults.intended_set_current = -0.0f; },
     "defaults.intended_set_current", "Must be positive"},
    {"intended current NaN", [](Config& c) { c.defaults.intended_set_current = kNaN; },
     "defaults.intended_set_current", "Must be positive"},
    {"station maximum infinite", [](Config& c) { c.defaults.station_max_current = INFINITY; },
     "defaults.station_max_current", "Must be positive"},
    {"maximum set current 0", [](Config& c) { c.controls.max_set_current = 0.0f; },
     "controls.max_set_current", "Must be finite and positive"},
    {"minimum equal to maximum", [](Config& c) { c.controls.min_set_current = c.controls.max_set_current; },
     "", ""},
    {"minimum -0", [](Config& c) { c.controls.min_set_current = -0.0f; }, "", ""},
    {"minimum above maximum", [](Config& c) { c.controls.min_set_current = 16.5f; },
     "controls.min_set_current", kMinCurrent},
    {"minimum negative", [](Config& c) { c.controls.min_set_current = -1.0f; }, "controls.min_set_current",
     kMinCurrent},
    {"minimum NaN", [](Config& c) { c.controls.min_set_current = kNaN; }, "controls.min_set_current",
     kMinCurrent},
    // 13-16.
    {"poll interval 0", [](Config& c) { c.poll_interval_ms = 0; }, "poll_interval_ms",
     "Must be greater than 0"},
    {"blank user name", [](Config& c) { c.web.username = "\u3000"; }, "web.username",
     "Username cannot be empty"},
    {"password of spaces with authentication off",
     [](Config& c) {
       // Switching authentication off does not excuse a blank password, and three spaces count as
       // blank.
       c.web.auth_enabled = false;
       c.web.password = "   ";
     },
     "web.password", "Password cannot be empty"},
    {"web port 0", [](Config& c) { c.web.port = 0; }, "web.port", kPortWords},
    // 17: time zone.
    {"zone with blanks around", [](Config& c) { c.timezone = " Europe/Amsterdam "; }, "", ""},
    {"link name", [](Config& c) { c.timezone = "Europe/Kiev"; }, "", ""},
    {"zone in lower case", [](Config& c) { c.timezone = "europe/amsterdam"; }, "timezone", kTimezone},
    {"Factory", [](Config& c) { c.timezone = "Factory"; }, "timezone", kTimezone},
    {"empty zone", [](Config& c) { c.timezone = ""; }, "timezone", kTimezone},
    // 18-19: logging.
    {"level warning with blanks", [](Config& c) { c.logging.level = " warning "; }, "", ""},
    {"level Critical", [](Config& c) { c.logging.level = "Critical"; }, "", ""},
    {"level debug", [](Config& c) { c.logging.level = "debug"; }, "logging.level", kVerbose},
    {"level verbose", [](Config& c) { c.logging.level = "verbose"; }, "logging.level", kLevel},
    {"empty level", [](Config& c) { c.logging.level = ""; }, "logging.level", kLevel},
    {"console level checked when set, file level after it",
     [](Config& c) {
       // Both levels are wrong in different ways: TRACE is a known name that may not be stored,
       // and x is no level at all. The message therefore shows which of the two was looked at
       // first.
       c.logging.console_level = "TRACE";
       c.logging.file_level = "x";
     },
     "logging.console_level", kVerbose},
    {"file level", [](Config& c) { c.logging.file_level = "notice"; }, "logging.file_level", kLevel},
    {"web level", [](Config& c) { c.logging.web_level = "DEBUG"; }, "logging.web_level", kVerbose},
    {"two log files", [](Config& c) { c.logging.backup_count = 2; }, "", ""},
    {"one log file, after the levels",
     [](Config& c) {
       // The origin x has no scheme and would fail the next group, so the file count has to be
       // checked before the origins.
       c.logging.backup_count = 1;
       c.web.cors_allowed_origins = {"x"};
     },
     "logging.backup_count", "Keep at least 2 log files"},
    // 20: CORS origins.
    {"origin with a port and a trailing /",
     [](Config& c) {
       // Blanks around an origin, capitals in the host, a port, one trailing slash and a bracketed
       // IPv6 address are all accepted. Capitals in the scheme are not, as a row below shows.
       c.web.cors_allowed_origins = {" https://Panel.example:8443/ ", "http://[::1]"};
     },
     "", ""},
    {"origin with a path", [](Config& c) { c.web.cors_allowed_origins = {"http://a.example/app"}; },
     "web.cors_allowed_origins", kOrigin},
    {"origin with a bare ?", [](Config& c) { c.web.cors_allowed_origins = {"http://a.example/?"}; },
     "web.cors_allowed_origins", kOrigin},
    {"upper-case scheme", [](Config& c) { c.web.cors_allowed_origins = {"HTTP://a.example"}; },
     "web.cors_allowed_origins", kOrigin},
    {"empty origin after a good one",
     [](Config& c) {
       // Every entry is checked, not only the first. An empty entry is refused here even though
       // normalisation would drop it, because validation sees the list as it was submitted.
       c.web.cors_allowed_origins = {"http://a.example", ""};
     },
     "web.cors_allowed_origins", kOrigin},
    {"origin without authority", [](Config& c) { c.web.cors_allowed_origins = {"http://"}; },
     "web.cors_allowed_origins", kOrigin},
    {"origin of another scheme", [](Config& c) { c.web.cors_allowed_origins = {"ftp://a.example"}; },
     "web.cors_allowed_origins", kOrigin},
    {"32 origins, the longest of 300 characters",
     [](Config& c) {
       // Both limits are met exactly: 31 + 1 gives 32 origins, and 8 characters of scheme, 287 of
       // host and 5 of port give 300. The rows after this one go over each limit by one.
       c.web.cors_allowed_origins.assign(31, "http://a.example");
       c.web.cors_allowed_origins.push_back("https://" + std::string(287, 'a') + ":8443");
     },
     "", ""},
    {"33 origins, before their form", [](Config& c) { c.web.cors_allowed_origins.assign(33, "x"); },
     "web.cors_allowed_origins", "Allow at most 32 origins"},
    {"an origin of 301 characters",
     [](Config& c) { c.web.cors_allowed_origins = {"https://" + std::string(288, 'a') + ":8443"}; },
     "web.cors_allowed_origins", "Each origin must be at most 300 characters long"},
    // 21: the Auto-mode range table, in row order.
    {"detection grid 0", [](Config& c) { c.evcs.auto_mode.feed_in_detection_grid_w = 0; },
     "evcs.feed_in_detection_grid_w", "Must be between -32768 and -1 (EVCS register 5091)"},
    {"grid power timeout 4", [](Config& c) { c.evcs.auto_mode.battery_grid_power_timeout_min = 4; },
     "evcs.battery_grid_power_timeout_min", "Must be between 5 and 65535 (EVCS register 5103)"},
    {"start SoC 101", [](Config& c) { c.evcs.auto_mode.start_soc_percent = 101; }, "evcs.start_soc_percent",
     "Must be between 0 and 100 (EVCS register 5066)"},
    {"current step 0.04 A rounds to 0", [](Config& c) { c.evcs.auto_mode.feed_in_current_step_a = 0.04f; },
     "evcs.feed_in_current_step_a", "Must be between 1 and 65535 (EVCS register 5076)"},
    {"current step 0.1 A", [](Config& c) { c.evcs.auto_mode.feed_in_current_step_a = 0.1f; }, "", ""},
    {"current step 0.05 A rounds away from zero",
     [](Config& c) { c.evcs.auto_mode.feed_in_current_step_a = 0.05f; }, "", ""},
    {"NaN battery step at its own row", [](Config& c) { c.evcs.auto_mode.battery_current_step_a = kNaN; },
     "evcs.battery_current_step_a", "Must be between 1 and 65535 (EVCS register 5090)"},
    {"huge battery step saturates", [](Config& c) { c.evcs.auto_mode.battery_current_step_a = 1e30f; },
     "evcs.battery_current_step_a", "Must be between 1 and 65535 (EVCS register 5090)"},
    {"an earlier row first",
     [](Config& c) {
       // The steps are checked as whole tenths of an ampere: 0.04 A is 0.4 and rounds to 0, which
       // is refused, while 0.05 A is 0.5 and rounds to 1. This row has two faults, and the order
       // of the table decides which is reported, not the order of these assignments.
       c.evcs.auto_mode.battery_current_step_a = kNaN;
       c.evcs.auto_mode.start_soc_percent = 101;
     },
     "evcs.start_soc_percent", "Must be between 0 and 100 (EVCS register 5066)"},
    {"full battery SoC 0", [](Config& c) { c.evcs.auto_mode.full_battery_soc_percent = 0; },
     "evcs.full_battery_soc_percent", "Must be between 1 and 100 (EVCS register 5138)"},
    // 22-23: protection.
    {"input limit 6553.5 A", [](Config& c) { c.evcs.overload.input_current_limit_a = 6553.5f; }, "", ""},
    {"input limit 6553.6 A", [](Config& c) { c.evcs.overload.input_current_limit_a = 6553.6f; },
     "evcs.input_current_limit_a", "Must be between 1 and 65535 (EVCS register 5105)"},
    {"input limit NaN, before the table's neighbours",
     [](Config& c) {
       // This limit is also checked in tenths of an ampere: 6553.5 A gives 65535, the largest
       // value accepted, and 6553.6 A gives 65536. NaN must be refused at its own place, ahead of
       // the reduction of 0 %, which is a fault as well.
       c.evcs.overload.input_current_limit_a = kNaN;
       c.evcs.overload.overload_reduction_percent = 0;
     },
     "evcs.input_current_limit_a", "Must be between 1 and 65535 (EVCS register 5105)"},
    {"reduction 99 %", [](Config& c) { c.evcs.overload.overload_reduction_percent = 99; }, "", ""},
    {"reduction 0 %", [](Config& c) { c.evcs.overload.overload_reduction_percent = 0; },
     "evcs.overload_reduction_percent", "Must be between 1 and 99 (EVCS register 5120)"},
    {"reduction 100 %", [](Config& c) { c.evcs.overload.overload_reduction_percent = 100; },
     "evcs.overload_reduction_percent", "Must be between 1 and 99 (EVCS register 5120)"},
    // 24: phases.
    {"Manual mode on either phase count",
     [](Config& c) {
       // Either phase count is a valid choice for Auto mode but not for Manual mode. The power of
       // 0 W is a second fault, checked after the mode.
       c.evcs.phase_switch.manual_mode_phase = PhaseMode::SingleOrThreePhase;
       c.evcs.phase_switch.three_phase_power_w = 0;
     },
     "evcs.manual_mode_phase", "The Manual mode phase is three phases or one phase (EVCS register 5055)"},
    {"Auto mode on either phase count",
     [](Config& c) { c.evcs.phase_switch.auto_mode_phase = PhaseMode::SingleOrThreePhase; }, "", ""},
    {"three-phase power 0", [](Config& c) { c.evcs.phase_switch.three_phase_power_w = 0; },
     "evcs.three_phase_power_w", "Must be between 1 and 65535 (EVCS register 5057)"},
    {"relay delay 0 before conditions delay 0",
     [](Config& c) {
       // Both delays are refused at 0, each in a row of its own or here, and the relay delay is
       // checked first.
       c.evcs.phase_switch.relay_switch_delay_s = 0;
       c.evcs.phase_switch.phase_conditions_delay_s = 0;
     },
     "evcs.relay_switch_delay_s", "Must be between 1 and 65535 (EVCS register 5101)"},
    {"conditions delay 0", [](Config& c) { c.evcs.phase_switch.phase_conditions_delay_s = 0; },
     "evcs.phase_conditions_delay_s", "Must be between 1 and 65535 (EVCS register 5139)"},
    {"relays-off delay 0 is not checked", [](Config& c) { c.evcs.phase_switch.relays_off_delay_ms = 0; }, "",
     ""},
};

// Runs the table row by row through validate_config, comparing kind, field and message. The
// temporary directory holds no alfen-eve.yaml, so the check for a retired register map has nothing
// to refuse and cannot hide the fault a row is about.
TEST(Validate, EveryCheckInItsOrder) {
  TempDir dir;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Config c = base();
    k.change(c);
    auto r = validate_config(c, dir / "alfen-eve.yaml");
    // Only the first character is read, so a row must give a real string here and not a null
    // pointer. The error is turned into text only if the expectation fails, when there is an error
    // to show.
    if (*k.field == '\0') {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    // The lines below read the error, which exists only after a failure. A row that passes against
    // expectation therefore ends the whole test, whereas a wrong field or message lets the
    // following rows run.
    ASSERT_FALSE(r);
    // The kind is the same for every failing row, including the errors handed on from the charger
    // integration. The retired register map in the next test is the exception, with kind Config.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Validation);
    EXPECT_EQ(r.error().field(), k.field);
    EXPECT_EQ(r.error().message(), k.message);
  }
}

// A register map left by an older release stands in for the built-in one;
// the check's own error is passed on, after the address check and before
// the unit checks.
TEST(Validate, RetiredAlfenRegisterMapIsRefusedAsItIs) {
  TempDir dir;
  auto retired = dir.write("chargers/alfen-eve.yaml", "registers: {}\n");
  Config c = base();
  // Station 1 is refused by the unit checks, so getting the register map's error instead proves
  // that the map is looked at before them.
  c.modbus.station_id = 1;
  auto r = validate_config(c, retired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Config);
  // The message names a fixed path under /data, although the file given to the check lies in the
  // test's own directory.
  EXPECT_EQ(
      r.error().message(),
      "Custom Modbus profiles have been retired. Remove /data/chargers/alfen-eve.yaml and use the built-in "
      "Alfen integration.");

  // No charger set up yet: the retired map is refused all the same.
  c.modbus.ip = "";
  EXPECT_EQ(validate_config(c, retired).error().kind(), AppError::Kind::Config);
  c.modbus.ip = "10.0.0.5";
  // The register map is still there and the station is still 1, yet the configuration passes: both
  // checks apply only to the Alfen integration.
  c.charger_integration = integration::Dummy{};
  EXPECT_TRUE(validate_config(c, retired));
}

// The second argument says whether the program runs on a GX. Port 502 is refused only there;
// elsewhere it is an ordinary choice.
TEST(Validate, ModbusServerPortOnTheGx) {
  EXPECT_TRUE(check_modbus_server_port(502, false));
  EXPECT_TRUE(check_modbus_server_port(1502, true));
  auto r = check_modbus_server_port(502, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field(), "modbus_server.port");
  EXPECT_EQ(r.error().message(),
            "Port 502 is the GX's own Modbus TCP port. Choose another port, such as 1502.");
}

// Normalisation is called directly on texts that still need tidying, including a non-breaking
// space, so the trimming has to cover Unicode blanks as well as ASCII ones.
TEST(Normalize, TidiesTextsAfterValidation) {
  Config c = base();
  c.timezone = "\u00a0Europe/Amsterdam ";
  c.logging.file = "  /var/log/corvane  ";
  // Each origin is trimmed, put in lower case and relieved of one trailing slash, and dropped if
  // nothing is left. So the blank entry and the lone slash disappear, a double slash keeps one,
  // and the repeated origin stays twice because duplicates are not merged.
  c.web.cors_allowed_origins = {
      " HTTPS://Panel.Example:8443/ ", "  ", "/", "http://a//", "http://b", "http://b"};
  c.normalize();
  EXPECT_EQ(c.timezone, "Europe/Amsterdam");
  EXPECT_EQ(c.logging.file, "/var/log/corvane");
  EXPECT_EQ(c.web.cors_allowed_origins,
            (std::vector<std::string>{"https://panel.example:8443", "http://a/", "http://b", "http://b"}));

  // A path of blanks becomes no path at all rather than an empty one, so code that asks whether a
  // log file is set gets the answer no.
  c.logging.file = " \t";
  c.normalize();
  EXPECT_FALSE(c.logging.file);
}

// Validation takes level names with blanks around them; once tidied, the
// logging set-up, which reads names exactly, must take them too.
TEST(Normalize, LevelsThatPassValidationAreOnesTheLoggingSetUpReads) {
  // The samples mix upper and lower case with a space, a tab, U+3000 and U+00A0, before and after
  // the name, so both steps must agree on what a blank is.
  for (std::string_view text : {" warning ", "\tERROR", "info\u3000", "\u00a0Critical"}) {
    Config c = base();
    c.logging.level = std::string(text);
    c.logging.console_level = std::string(text);
    c.logging.file_level = std::string(text);
    c.logging.web_level = std::string(text);
    // Validation has to see the text before normalize() changes it; otherwise the test would not
    // show that untidied names are accepted.
    ASSERT_TRUE(c.validate()) << text;
    c.normalize();
    // The main level is a plain string and the other three are optional. Wrapping it gives the
    // list one element type, which the loop needs to compile.
    for (const auto& level : {std::optional(c.logging.level), c.logging.console_level, c.logging.file_level,
                              c.logging.web_level}) {
      ASSERT_TRUE(level);
      EXPECT_TRUE(logging::parse_log_level(*level)) << text << " -> '" << *level << "'";
    }
  }
}

// A pairing store that knows one host, gx.local, and records what it is asked and told. Host and
// device id are joined with a bar, so one comparison checks both, and a host that still has blanks
// around it would find no pairing.
class FakePairing : public MqttPairingPort {
 public:
  std::optional<PairedBroker> current(std::string host, std::string device_id) override {
    asked = host + "|" + device_id;
    if (host == "gx.local") return PairedBroker{"token", "secret", {}, 8883};
    return std::nullopt;
  }
  void set_identity(std::string host, std::string device_id) override { identity = host + "|" + device_id; }
  std::string asked;
  std::string identity;
};

// Each row starts from a fresh configuration and applies the GX step alone, without a named
// instance or a pairing port.
TEST(RuntimeOverrides, OnTheGx) {
  struct Row {
    std::uint16_t port;
    bool mqtt;
    std::uint16_t port_after;
    bool server_after;
  };
  // Port 502 moves to 1502, while other ports are kept. The last row has MQTT on: the port still
  // moves, but the Modbus server stays off, since the two producers exclude each other.
  for (const Row& row : {Row{502, false, 1502, true}, Row{1502, false, 1502, true},
                         Row{5020, false, 5020, true}, Row{502, true, 1502, false}}) {
    SCOPED_TRACE(row.port);
    Config c = base();
    c.modbus_server.port = row.port;
    c.victron_mqtt.enabled = row.mqtt;
    c.apply_runtime_overrides(RuntimeOverrides{.on_gx = true});
    EXPECT_EQ(c.modbus_server.port, row.port_after);
    EXPECT_EQ(c.modbus_server.enabled, row.server_after);
    EXPECT_TRUE(c.victron_gx.enabled);
    EXPECT_EQ(c.victron_gx.ip, "127.0.0.1");
    EXPECT_EQ(c.victron_gx.port, 502);
  }
  Config off = base();
  off.modbus_server.port = 502;
  // An empty pairing is put in so that its removal can be seen. The comparison of whole
  // configurations then shows that port 502 and everything else stayed as they were.
  off.victron_mqtt.paired_broker = PairedBroker{};
  off.apply_runtime_overrides(RuntimeOverrides{});
  Config expected = base();
  expected.modbus_server.port = 502;
  EXPECT_EQ(off, expected) << "off a GX nothing changes but the pairing, which is cleared";
}

// The named instance comes after the GX step and wins where both touch a
// field; the pairing is looked up with the identity the instance gives.
TEST(RuntimeOverrides, NamedInstanceThenPairing) {
  TempDir dir;
  FakePairing pairing;
  Config c = base();
  // The blanks around the host must be gone by the time of the lookup, which is expected to ask
  // for gx.local.
  c.victron_mqtt.broker_host = " gx.local ";
  c.apply_runtime_overrides(
      RuntimeOverrides{.on_gx = true,
                       .named_instance = RuntimeOverrides::NamedInstance{{9090, "ev-two"}, dir.path()},
                       .pairing = &pairing});
  // The GX step alone would turn the Modbus server on, as MQTT is off in base(). The named
  // instance then turns MQTT on and the server off, so these two lines fail if the steps change
  // places.
  EXPECT_FALSE(c.modbus_server.enabled);
  EXPECT_TRUE(c.victron_mqtt.enabled);
  EXPECT_EQ(c.web.port, 9090);
  // The instance name ev-two becomes the device id ev_two, with the hyphen replaced. An earlier
  // lookup would have asked with the old identity.
  EXPECT_EQ(pairing.asked, "gx.local|ev_two");
  ASSERT_TRUE(c.victron_mqtt.paired_broker);
  EXPECT_EQ(c.victron_mqtt.paired_broker->tls_port, 8883);

  // The identity passed on has to match the one used for the lookup, with the same trimmed host
  // and the same device id.
  forward_mqtt_identity(&pairing, c);
  EXPECT_EQ(pairing.identity, "gx.local|ev_two");
  forward_mqtt_identity(nullptr, c);  // nothing to tell
}

// An empty or default password in the submitted configuration stands for one not typed in, and the
// stored one takes its place. An empty updater token is filled in only when the repository is the
// same.
TEST(StoredSecrets, WebPasswordAndUpdaterToken) {
  Config stored = base();
  stored.web.password = "$argon2id$stored";
  stored.updates.repository = "https://git.example/corvane";
  stored.updates.access_token = "tok";
  struct Row {
    const char* password;
    const char* expected_password;
    const char* repository;
    const char* token;
    const char* expected_token;
  };
  // The first row shows that blanks and trailing slashes do not make a repository different. In
  // the third the repository has changed, so the stored token is not carried over to it. In the
  // last, a single space counts as a typed password and is kept, as is the token given.
  const Row rows[] = {
      {"", "$argon2id$stored", " https://git.example/corvane// ", "", "tok"},
      {DEFAULT_WEB_PASSWORD.data(), "$argon2id$stored", "https://git.example/corvane", "", "tok"},
      {"new-secret", "new-secret", "https://git.example/other", "", ""},
      {" ", " ", "https://git.example/corvane", "mine", "mine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password);
    Config submitted = base();
    submitted.web.password = row.password;
    submitted.updates.repository = row.repository;
    submitted.updates.access_token = row.token;
    submitted.retain_stored_secrets(stored, true);
    EXPECT_EQ(submitted.web.password, row.expected_password);
    EXPECT_EQ(submitted.updates.access_token, row.expected_token);
  }
  // Two empty repositories are the same one; an empty stored password is
  // copied all the same.
  Config empty_stored = base();
  empty_stored.web.password = "";
  empty_stored.updates.access_token = "t";
  Config submitted = base();
  submitted.retain_stored_secrets(empty_stored, true);
  EXPECT_EQ(submitted.web.password, "");
  EXPECT_EQ(submitted.updates.access_token, "t");
}

TEST(StoredSecrets, ChargerIntegrationSecret) {
  using namespace integration;
  EaseeCloud easee{"u", "pw", "EH123456"};
  ZaptecCloud zaptec{"u", "pw", "c0ffee00-0000-4000-8000-000000000000"};
  WarpHttp warp{"http://10.0.0.3", "u", "pw"};
  PeblarHttp peblar{"http://10.0.0.4", "token"};
  // Takes its argument by value, so the original keeps its secret for the expected results. The
  // branch is chosen at compile time by whether the type has a password field; a type with neither
  // password nor token does not compile here.
  auto without = [](auto v) {
    if constexpr (requires { v.password; }) {
      v.password.clear();
    } else {
      v.token.clear();
    }
    return v;
  };
  // Whether the records name the same charger is the charger families'
  // verdict (their table of cases beside the adapter factory); here only
  // what it lets through.
  struct Row {
    const char* name;
    ChargerIntegration stored;
    ChargerIntegration submitted;
    bool same_charger;
    ChargerIntegration expected;
  };
  // With the user name gone too, the stored password must not be filled in, even for the same
  // charger.
  WarpHttp warp_without_user = without(warp);
  warp_without_user.username.clear();
  const Row rows[] = {
      {"Easee", easee, without(easee), true, easee},
      {"Easee, another charger", easee, without(easee), false, without(easee)},
      {"Zaptec", zaptec, without(zaptec), true, zaptec},
      {"Zaptec, another charger", zaptec, without(zaptec), false, without(zaptec)},
      {"WARP", warp, without(warp), true, warp},
      {"WARP, another charger", warp, without(warp), false, without(warp)},
      {"WARP without a user name signs in without a password", warp, warp_without_user, true,
       warp_without_user},
      {"Peblar REST", peblar, without(peblar), true, peblar},
      {"Peblar REST, another charger", peblar, without(peblar), false, without(peblar)},
      {"a change of kind", easee, without(zaptec), true, without(zaptec)},
      {"a new password is kept", easee, EaseeCloud{"u", "new", "EH123456"}, true,
       EaseeCloud{"u", "new", "EH123456"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows are constant and the call changes the object in place, so it works on a copy. In
    // the row with a change of kind the flag says the same charger, yet nothing is copied between
    // different kinds.
    ChargerIntegration submitted = row.submitted;
    submitted.retain_stored_secret(row.stored, row.same_charger);
    EXPECT_EQ(submitted, row.expected);
  }

  // The same secrets are the ones cleared; a password typed in takes the
  // place of a cleared password, never of the Peblar token.
  const struct {
    const char* name;
    ChargerIntegration held, cleared;
    // True for the kinds that sign in with a password. It is false for the Peblar token and for an
    // integration without any secret.
    bool takes_typed_password;
  } secrets[] = {
      {"Easee", easee, without(easee), true},
      {"Zaptec", zaptec, without(zaptec), true},
      {"WARP", warp, without(warp), true},
      {"Peblar REST", peblar, without(peblar), false},
      {"no secret", ChargerIntegration(integration::Dummy{}), ChargerIntegration(integration::Dummy{}),
       false},
  };
  for (const auto& row : secrets) {
    SCOPED_TRACE(row.name);
    ChargerIntegration c = row.held;
    // Clearing has to come first, because a typed password is taken only into an empty field; a
    // password still held would make the next call return false.
    c.clear_secrets();
    EXPECT_EQ(c, row.cleared);
    EXPECT_EQ(c.take_typed_password("typed"), row.takes_typed_password);
    // Ties the return value to the effect: true must mean that the object now differs from its
    // cleared form, and false that it was left untouched.
    EXPECT_EQ(c == row.cleared, !row.takes_typed_password);
    EXPECT_FALSE(c.take_typed_password("again"));  // only into an empty one
  }
}

}  // namespace
}  // namespace corvane::config
