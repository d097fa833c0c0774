// The `evcs` section of the configuration: the settings that a Victron EV
// Charging Station keeps for itself and that the GX may read and change. In
// the file its three groups stand flat in one mapping beside `custom_name`
// and `auto_mode_type`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/io/doc_value.hpp"
#include "config/io/key_path.hpp"
#include "config/io/read_error.hpp"

namespace corvane::config {

class YamlNode;

// How Auto mode decides. Numeric values are part of the GX exchange.
enum class AutoModeType : std::uint8_t {
  FeedIn = 0,
  BatteryPowered = 1,
  GxControlled = 2,
};

// Phases used for charging.
enum class PhaseMode : std::uint8_t {
  ThreePhase = 0,
  SinglePhase = 1,
  SingleOrThreePhase = 2,
};

// File names of the values, in order of their numeric values.
std::span<const std::string_view> auto_mode_type_names();
std::span<const std::string_view> phase_mode_names();
std::string_view to_string(AutoModeType v);
std::string_view to_string(PhaseMode v);

// Auto-mode tuning (units follow the key suffixes: _percent state of charge,
// _w watts, _s seconds, _ms milliseconds, _min minutes, _a amperes).
struct AutoModeSettings {
  std::uint8_t start_soc_percent = 90;
  std::uint8_t off_grid_min_soc_percent = 20;
  bool battery_emulation = false;
  std::int16_t emulated_battery_power_w = 0;
  std::uint8_t emulated_battery_soc_percent = 100;
  bool allow_battery_grid_power = true;
  std::uint16_t battery_grid_power_timeout_min = 30;
  bool allow_low_excess_solar = false;
  std::uint16_t low_excess_power_w = 500;
  std::uint16_t start_abort_delay_s = 10;
  std::uint16_t start_delay_max_s = 300;
  std::uint8_t on_grid_detection_threshold_w = 10;
  std::uint16_t feed_in_start_delay_s = 30;
  std::uint16_t feed_in_stop_delay_s = 60;
  std::int16_t feed_in_start_grid_1p_w = -500;
  std::int16_t feed_in_start_grid_3p_w = -1400;
  std::int16_t feed_in_increase_grid_w = -250;
  std::int16_t feed_in_decrease_grid_w = 250;
  std::int16_t feed_in_battery_discharge_w = -100;
  float feed_in_current_step_a = 0.2f;
  std::uint16_t feed_in_time_step_ms = 1000;
  std::uint16_t battery_start_delay_s = 30;
  std::uint16_t battery_stop_delay_s = 60;
  std::uint16_t balance_power_w = 500;
  std::uint8_t balance_soc_max_percent = 80;
  std::uint16_t sun_power_start_w = 100;
  std::uint16_t grid_start_threshold_w = 25;
  std::uint16_t battery_decrease_threshold_w = 400;
  std::uint16_t grid_decrease_threshold_w = 400;
  std::uint16_t discharge_detect_s = 7;
  std::uint16_t next_try_timeout_s = 45;
  std::uint16_t battery_time_step_s = 15;
  float battery_current_step_a = 1.0f;
  std::int16_t feed_in_detection_grid_w = -1500;
  bool feed_in_detection = false;
  std::uint8_t full_battery_soc_percent = 99;

  // The field number 0..35 of a key; 36 for a key of another group.
  static std::size_t field_from_key(std::string_view key);

  friend bool operator==(const AutoModeSettings&, const AutoModeSettings&) = default;
};

struct PhaseSwitchSettings {
  bool multiple_relay_charging = false;
  PhaseMode manual_mode_phase = PhaseMode::SinglePhase;
  PhaseMode auto_mode_phase = PhaseMode::SinglePhase;
  std::uint16_t three_phase_power_w = 4800;
  std::uint16_t single_phase_power_w = 4300;
  std::uint16_t phase_switch_interval_s = 60;
  std::uint16_t relay_switch_delay_s = 10;
  std::uint16_t phase_conditions_delay_s = 10;
  std::uint16_t relays_off_delay_ms = 2000;
  bool manual_phase_from_state = false;
  bool auto_phase_from_state = false;

  // The field number 0..10 of a key; 11 for a key of another group.
  static std::size_t field_from_key(std::string_view key);

  friend bool operator==(const PhaseSwitchSettings&, const PhaseSwitchSettings&) = default;
};

struct OverloadSettings {
  bool overload_protection = false;
  float input_current_limit_a = 15.0f;
  std::uint8_t overload_restart_delay_s = 10;
  std::uint8_t overload_cutoff_delay_s = 5;
  std::uint8_t overload_reduction_timeout_min = 5;
  std::uint8_t overload_reduction_count = 1;
  std::uint8_t overload_reduction_percent = 20;
  bool inverter_temperature_protection = true;
  std::uint16_t inverter_temperature_hold_s = 60;

  // The field number 0..8 of a key; 9 for a key of another group.
  static std::size_t field_from_key(std::string_view key);

  friend bool operator==(const OverloadSettings&, const OverloadSettings&) = default;
};

struct EvcsConfig {
  std::optional<std::string> custom_name;
  AutoModeType auto_mode_type = AutoModeType::GxControlled;
  AutoModeSettings auto_mode;
  PhaseSwitchSettings phase_switch;
  OverloadSettings overload;

  // Reads the section (a mapping only). `custom_name` and `auto_mode_type`
  // are read as they are met; the keys of the three groups are collected
  // and read afterwards, so on the JSON road their failures carry the
  // section's path (`path`), not the key's.
  static ReadResult<EvcsConfig> from_yaml_value(const DocValue& value);
  static ReadResult<EvcsConfig> from_json_payload(const DocValue& value, KeyPath path = {});
  // Inserts the section object as "evcs".
  void to_json_entry(nlohmann::json& object) const;
  // The section mapping: the own keys, the Auto-mode, phase-switching and
  // overload keys; the two `_from_state` switches only when true.
  YamlNode write_yaml() const;

  friend bool operator==(const EvcsConfig&, const EvcsConfig&) = default;
};

}  // namespace corvane::config
