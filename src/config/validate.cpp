/*
 * Checks a configuration one rule after another and returns the first breach as a field path with
 * a message. Config::validate calls validate_config, which runs the section helpers in a fixed
 * order, so a configuration with several faults reports just the earliest one. Limits for charger
 * registers come from the register rows: the range checks return a pointer to the offending row,
 * or null, and validate_evcs_registers turns that row into the failure. Settings are judged but
 * not corrected, so text accepted after trimming keeps its white space. check_modbus_server_port
 * stands apart from validate_config and has to be called separately.
 */
#include "config/validate.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "config/address_checks.hpp"
#include "config/timezones.hpp"
#include "core/ascii_text.hpp"
#include "core/float_text.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8.hpp"

namespace corvane::config {

namespace {

using config::EvcsRegisterSetting;

AppError fail(std::string field, std::string_view message) {
  return AppError::validation(std::move(field), std::string(message));
}

std::string range_message(std::int32_t min, std::int32_t max, std::uint16_t reg) {
  return fmt::format("Must be between {} and {} (EVCS register {})", min, max, reg);
}

AppError range_failure(const EvcsRegisterSetting& row) {
  return fail(std::string(row.key), range_message(row.min, row.max, row.register_number));
}

// The lookup result is dereferenced without a null test, so `reg` must be a register that has a
// row in the table. Callers here pass fixed register numbers; a new one needs its row first.
const EvcsRegisterSetting& row_of(std::uint16_t reg) {
  return *config::evcs_setting_for_register(reg);
}

bool blank(std::string_view s) {
  return core::trim_unicode_space(s).empty();
}

// An MQTT identity: not empty, no white space, no topic characters.
bool mqtt_identity_ok(std::string_view s) {
  if (s.empty()) return false;
  // Advances by the length of the decoded character, so a multi-byte space such as U+3000 is seen
  // as one code point and not as three unrelated bytes.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_decode_at(s, i);
    const char32_t cp = c.code_point;
    if (core::is_unicode_space(cp) || cp == U'/' || cp == U'+' || cp == U'#') return false;
    i += c.length;
  }
  return true;
}

// The limit counts bytes of UTF-8, not characters: 22 two-byte letters make 44 bytes and pass, 23
// make 46 and fail.
bool custom_name_ok(std::string_view name) {
  return name.size() <= 44 && !has_control_character(name);
}

// The finite test is there for infinity, which would pass the comparison with zero; NaN fails
// either way.
bool positive(float v) {
  return std::isfinite(v) && v > 0.0f;
}

// Runs just for an enabled MQTT producer, so half-filled broker settings do not block a
// configuration that has it switched off.
AppResult<void> validate_mqtt(const VictronMqttConfig& m) {
  if (blank(m.broker_host)) return Err(fail("victron_mqtt.broker_host", "Broker host cannot be empty"));
  if (!is_port(m.broker_port)) return Err(fail("victron_mqtt.broker_port", kPortMessage));
  constexpr std::string_view kIdentity =
      "Must be a non-empty MQTT identity without whitespace, '/', '+', or '#'";
  if (!mqtt_identity_ok(m.client_id)) return Err(fail("victron_mqtt.client_id", kIdentity));
  if (!mqtt_identity_ok(m.device_id)) return Err(fail("victron_mqtt.device_id", kIdentity));
  if (blank(m.management_ip))
    return Err(fail("victron_mqtt.management_ip", "Management address cannot be empty"));
  return {};
}

// Applied when the selected integration is Alfen. The retired definition is looked at first and
// its failure is passed on unchanged, ahead of faults in the port, socket or station.
AppResult<void> validate_alfen(const ModbusConfig& modbus, const std::filesystem::path& retired_definition) {
  // An empty address is no fault: setup was finished without a charger,
  // and the driver connects to none until one is set up.
  if (auto r = config::check_retired_alfen_definition(retired_definition); !r) return r;
  // Each setting refused under its own field.
  if (!is_port(modbus.port)) return Err(fail("modbus.port", kPortMessage));
  if (modbus.socket_id != 1 && modbus.socket_id != 2) return Err(fail("modbus.socket_id", kAlfenSocketMessage));
  if (modbus.station_id != 200) return Err(fail("modbus.station_id", kAlfenStationMessage));
  return {};
}

AppResult<void> validate_currents(const Config& c) {
  if (!positive(c.defaults.intended_set_current)) {
    return Err(fail("defaults.intended_set_current", "Must be positive"));
  }
  if (!positive(c.defaults.station_max_current))
    return Err(fail("defaults.station_max_current", "Must be positive"));
  const float max = c.controls.max_set_current;
  const float min = c.controls.min_set_current;
  // The maximum has to be proven finite before the minimum is compared with it: with a NaN
  // maximum, `min > max` would be false and the upper bound would vanish.
  if (!positive(max)) return Err(fail("controls.max_set_current", "Must be finite and positive"));
  // Zero and a minimum equal to the maximum are both allowed. With a maximum of 16, a minimum of 6
  // passes and 20 is refused. NaN needs the finite test because both comparisons are false for it.
  if (!std::isfinite(min) || min < 0.0f || min > max) {
    return Err(fail("controls.min_set_current",
                    fmt::format("Must be between 0 and the max set current ({} A)", float_display(max))));
  }
  return {};
}

AppResult<void> validate_logging(const LoggingConfig& l) {
  if (auto r = validate_log_level("logging.level", l.level); !r) return r;
  const std::pair<std::string_view, const std::optional<std::string>*> optional_levels[] = {
      {"logging.console_level", &l.console_level},
      {"logging.file_level", &l.file_level},
      {"logging.web_level", &l.web_level},
  };
  // An unset optional level is skipped; a set one obeys the same rule as the main level and is
  // reported under its own field.
  for (const auto& [field, level] : optional_levels) {
    if (*level) {
      if (auto r = validate_log_level(field, **level); !r) return r;
    }
  }
  return validate_backup_count(l.backup_count);
}

AppResult<void> validate_evcs_registers(const EvcsConfig& evcs) {
  if (const auto* row = check_evcs_setting_ranges(evcs.auto_mode)) return Err(range_failure(*row));
  const float limit = evcs.overload.input_current_limit_a;
  const auto& limit_row = row_of(5105);
  // The limit is compared in the register's unit, tenths of an ampere, so 16 A is tested as 160
  // against the row's bounds. The finite test stands first in the condition, so the converted
  // number of a NaN or infinite limit decides nothing.
  if (std::int32_t tenths = config::tenths_of_ampere(limit);
      !std::isfinite(limit) || tenths < limit_row.min || tenths > limit_row.max) {
    return Err(range_failure(limit_row));
  }
  const auto& reduction_row = row_of(5120);
  if (std::int32_t p = evcs.overload.overload_reduction_percent;
      p < reduction_row.min || p > reduction_row.max) {
    return Err(range_failure(reduction_row));
  }
  if (const auto* row = check_phase_settings(evcs.phase_switch)) {
    // This row comes back for a phase choice that is not allowed, not for a number outside its
    // bounds, so the usual "between min and max" text would mislead the user.
    if (row->register_number == 5055) {
      return Err(fail(std::string(row->key),
                      "The Manual mode phase is three phases or one phase (EVCS register 5055)"));
    }
    return Err(range_failure(*row));
  }
  return {};
}

}  // namespace

AppResult<void> validate_config(const Config& c, const std::filesystem::path& retired_alfen_definition) {
  // A conflict between two sections, so the failure names both switches in one field text instead
  // of a single setting's path.
  if (c.modbus_server.enabled && c.victron_mqtt.enabled) {
    return Err(fail("modbus_server.enabled/victron_mqtt.enabled",
                    "The Modbus EVCS and MQTT/VREG producers are mutually exclusive"));
  }
  if (c.victron_mqtt.enabled) {
    if (auto r = validate_mqtt(c.victron_mqtt); !r) return r;
  }
  if (c.evcs.custom_name && !custom_name_ok(*c.evcs.custom_name)) {
    return Err(fail("evcs.custom_name", "The charger name must fit 44 bytes without control characters"));
  }
  if (auto r = config::validate_charger_integration(c.charger_integration); !r) return r;
  // Both conditions must hold to pass: the selected id is "alfen-eve" and the list of profiles is
  // empty. A leftover profile is refused even when it is not the selected one.
  if (c.charger_profiles.selected_id != "alfen-eve" || !c.charger_profiles.items.empty()) {
    return Err(
        fail("charger_profiles",
             "Custom Modbus profiles have been retired. Select a supported charger integration and remove "
             "charger_profiles. Existing custom mappings are not applied."));
  }
  if (std::holds_alternative<integration::Alfen>(c.charger_integration.as_variant())) {
    if (auto r = validate_alfen(c.modbus, retired_alfen_definition); !r) return r;
  }
  if (auto r = validate_schedule_prices(c.schedule.items); !r) return r;
  if (c.position >= 2) return Err(fail("position", "Must be 0 (AC output) or 1 (AC input)"));
  if (auto r = validate_currents(c); !r) return r;
  if (c.poll_interval_ms == 0) return Err(fail("poll_interval_ms", "Must be greater than 0"));
  if (blank(c.web.username)) return Err(fail("web.username", "Username cannot be empty"));
  if (blank(c.web.password)) return Err(fail("web.password", "Password cannot be empty"));
  // These three ports are checked whether or not their service is enabled, unlike the MQTT
  // settings above.
  if (!is_port(c.web.port)) return Err(fail("web.port", kPortMessage));
  if (!is_port(c.modbus_server.port)) return Err(fail("modbus_server.port", kPortMessage));
  if (!is_port(c.victron_gx.port)) return Err(fail("victron_gx.port", kPortMessage));
  // Trimming serves the lookup alone; the configuration keeps the text as given, so code that uses
  // the zone name must trim it too. The match is case-sensitive, so "europe/amsterdam" is refused.
  if (!is_known_timezone(core::trim_unicode_space(c.timezone))) {
    return Err(fail("timezone", "Must be a valid IANA timezone such as Europe/Amsterdam"));
  }
  if (auto r = validate_logging(c.logging); !r) return r;
  if (c.web.cors_allowed_origins.size() > kMaxCorsOrigins) {
    return Err(fail("web.cors_allowed_origins", fmt::format("Allow at most {} origins", kMaxCorsOrigins)));
  }
  for (const auto& origin : c.web.cors_allowed_origins) {
    // Measured in bytes on the untrimmed text, so white space around an origin counts towards the
    // limit although is_http_origin ignores it.
    if (origin.size() > kMaxCorsOriginLength) {
      return Err(fail("web.cors_allowed_origins",
                      fmt::format("Each origin must be at most {} characters long", kMaxCorsOriginLength)));
    }
    if (!is_http_origin(origin)) {
      return Err(fail("web.cors_allowed_origins",
                      "Each origin must be an absolute http(s) origin without a path or query"));
    }
  }
  return validate_evcs_registers(c.evcs);
}

AppResult<void> Config::validate() const {
  return validate_config(*this);
}

// Positions in the field path count from zero: a battery minimum of 120 in the third item is
// reported as "schedule.items.2.min_battery_soc".
AppResult<void> validate_schedule_prices(const std::vector<ScheduleItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ScheduleItem& item = items[i];
    if (item.max_price_per_kwh && !std::isfinite(*item.max_price_per_kwh)) {
      return Err(fail(fmt::format("schedule.items.{}.max_price_per_kwh", i),
                      "Price limit must be a finite number; zero and negative prices are allowed"));
    }
    if (item.min_battery_soc) {
      double soc = *item.min_battery_soc;
      // A battery minimum depends on a price limit in the same item, while a price limit may stand
      // alone. The limit's own finiteness has been settled just above.
      if (!item.max_price_per_kwh || !std::isfinite(soc) || soc < 0.0 || soc > 100.0) {
        return Err(fail(fmt::format("schedule.items.{}.min_battery_soc", i),
                        "Battery minimum requires a price limit and must be between 0 and 100 percent"));
      }
    }
  }
  return {};
}

AppResult<void> validate_log_level(std::string_view field, std::string_view level) {
  // Works on a trimmed upper-case copy, so " warn " is accepted as WARN while the stored text
  // stays as written.
  const std::string upper = ascii_upper(core::trim_unicode_space(level));
  if (upper == "INFO" || upper == "WARN" || upper == "WARNING" || upper == "ERROR" || upper == "CRITICAL")
    return {};
  // Recognised separately so that the user learns where these levels can be switched on, instead
  // of reading that the name is unknown.
  if (upper == "TRACE" || upper == "DEBUG") {
    return Err(
        fail(std::string(field),
             "TRACE and DEBUG are temporary runtime log levels; use the Logs view to enable them for 15 "
             "minutes"));
  }
  return Err(fail(std::string(field), "Must be one of INFO, WARN, WARNING, ERROR, or CRITICAL"));
}

AppResult<void> validate_backup_count(std::uint32_t count) {
  if (count < 2) return Err(fail("logging.backup_count", "Keep at least 2 log files"));
  return {};
}

bool is_http_origin(std::string_view text) {
  std::string_view s = core::trim_unicode_space(text);
  if (!s.starts_with("http://") && !s.starts_with("https://")) return false;
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (!u.has_authority() || u.encoded_authority().empty()) return false;
  if (u.has_port() && !port_in_text(u.port())) return false;
  if (u.has_query()) return false;
  // A single trailing slash counts as no path; "/app" does not pass.
  return u.encoded_path().empty() || u.encoded_path() == "/";
}

const EvcsRegisterSetting* check_evcs_setting_ranges(const AutoModeSettings& settings) {
  for (const auto& row : config::auto_mode_setting_rows()) {
    // The row's index selects the setting, so the indexes in the table and the AutoModeSetting
    // values must stay in step. The setting is compared as the word its register would hold, which
    // is the form the row's bounds are given in.
    std::int32_t word = config::register_word(static_cast<config::AutoModeSetting>(row.index), settings);
    if (word < row.min || word > row.max) return &row;
  }
  return nullptr;
}

const EvcsRegisterSetting* check_phase_settings(const PhaseSwitchSettings& s) {
  if (s.manual_mode_phase == PhaseMode::SingleOrThreePhase) return &row_of(5055);
  // Pairs each value with the register whose row supplies its bounds. The order decides which row
  // is reported when several values are out of range.
  const std::pair<std::uint16_t, std::uint16_t> checked[] = {
      {s.three_phase_power_w, 5057},  {s.single_phase_power_w, 5058},     {s.phase_switch_interval_s, 5059},
      {s.relay_switch_delay_s, 5101}, {s.phase_conditions_delay_s, 5139},
  };
  for (const auto& [value, reg] : checked) {
    const auto& row = row_of(reg);
    if (value < row.min || value > row.max) return &row;
  }
  return nullptr;
}

AppResult<void> check_modbus_server_port(std::uint16_t port, bool on_gx) {
  // Port 502 is refused just for `on_gx`; elsewhere it passes. The 1502 in the message is a
  // suggestion and is not enforced.
  if (on_gx && port == 502) {
    return Err(fail(
        "modbus_server.port",
        fmt::format("Port 502 is the GX's own Modbus TCP port. Choose another port, such as {}.", 1502)));
  }
  return {};
}

}  // namespace corvane::config
