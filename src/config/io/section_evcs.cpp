// The `evcs` section: `custom_name` and `auto_mode_type`, then the keys of
// the Auto-mode, phase-switching and overload groups standing flat in the
// same mapping. The groups are read after the walk over the section; their
// errors name the key within the section. No positional form.
#include "config/io/sections.hpp"

namespace corvane::config {

// Describes the section as one outer record plus three group records, each with its own table of
// keys and members. The outer spec pulls the group specs in by flattening, so the section's read
// and write functions name only the outer spec and still cover the groups. Each group spec also
// serves its own key lookup. Because the groups share one mapping with the outer keys, a key name
// must be unique across all four tables. Specs are built once, on first use, and returned by
// reference.
const RecordSpec<AutoModeSettings>& auto_mode_settings_spec() {
  using A = AutoModeSettings;
  static const RecordSpec<A> spec{
      .name = "AutoModeSettings",
      .fields = {
          field("start_soc_percent", &A::start_soc_percent),
          field("off_grid_min_soc_percent", &A::off_grid_min_soc_percent),
          field("battery_emulation", &A::battery_emulation),
          field("emulated_battery_power_w", &A::emulated_battery_power_w),
          field("emulated_battery_soc_percent", &A::emulated_battery_soc_percent),
          field("allow_battery_grid_power", &A::allow_battery_grid_power),
          field("battery_grid_power_timeout_min", &A::battery_grid_power_timeout_min),
          field("allow_low_excess_solar", &A::allow_low_excess_solar),
          field("low_excess_power_w", &A::low_excess_power_w),
          field("start_abort_delay_s", &A::start_abort_delay_s),
          field("start_delay_max_s", &A::start_delay_max_s),
          field("on_grid_detection_threshold_w", &A::on_grid_detection_threshold_w),
          field("feed_in_start_delay_s", &A::feed_in_start_delay_s),
          field("feed_in_stop_delay_s", &A::feed_in_stop_delay_s),
          field("feed_in_start_grid_1p_w", &A::feed_in_start_grid_1p_w),
          field("feed_in_start_grid_3p_w", &A::feed_in_start_grid_3p_w),
          field("feed_in_increase_grid_w", &A::feed_in_increase_grid_w),
          field("feed_in_decrease_grid_w", &A::feed_in_decrease_grid_w),
          field("feed_in_battery_discharge_w", &A::feed_in_battery_discharge_w),
          field("feed_in_current_step_a", &A::feed_in_current_step_a),
          field("feed_in_time_step_ms", &A::feed_in_time_step_ms),
          field("battery_start_delay_s", &A::battery_start_delay_s),
          field("battery_stop_delay_s", &A::battery_stop_delay_s),
          field("balance_power_w", &A::balance_power_w),
          field("balance_soc_max_percent", &A::balance_soc_max_percent),
          field("sun_power_start_w", &A::sun_power_start_w),
          field("grid_start_threshold_w", &A::grid_start_threshold_w),
          field("battery_decrease_threshold_w", &A::battery_decrease_threshold_w),
          field("grid_decrease_threshold_w", &A::grid_decrease_threshold_w),
          field("discharge_detect_s", &A::discharge_detect_s),
          field("next_try_timeout_s", &A::next_try_timeout_s),
          field("battery_time_step_s", &A::battery_time_step_s),
          field("battery_current_step_a", &A::battery_current_step_a),
          field("feed_in_detection_grid_w", &A::feed_in_detection_grid_w),
          field("feed_in_detection", &A::feed_in_detection),
          field("full_battery_soc_percent", &A::full_battery_soc_percent),
      }};
  return spec;
}

// Both phase choices go through the same PhaseMode name table, so they accept and write the same
// spellings. The two from-state flags are tested separately at writing: with manual false and auto
// true, only `auto_phase_from_state` appears in the output. A reader of the written form must
// therefore treat a lacking flag as false, not as an error.
const RecordSpec<PhaseSwitchSettings>& phase_switch_settings_spec() {
  using P = PhaseSwitchSettings;
  static const RecordSpec<P> spec{
      .name = "PhaseSwitchSettings",
      .fields = {
          field("multiple_relay_charging", &P::multiple_relay_charging),
          field("manual_mode_phase", &P::manual_mode_phase, enum_codec<PhaseMode>(phase_mode_names())),
          field("auto_mode_phase", &P::auto_mode_phase, enum_codec<PhaseMode>(phase_mode_names())),
          field("three_phase_power_w", &P::three_phase_power_w),
          field("single_phase_power_w", &P::single_phase_power_w),
          field("phase_switch_interval_s", &P::phase_switch_interval_s),
          field("relay_switch_delay_s", &P::relay_switch_delay_s),
          field("phase_conditions_delay_s", &P::phase_conditions_delay_s),
          field("relays_off_delay_ms", &P::relays_off_delay_ms),
          // Written only when true; absent reads back as false.
          field("manual_phase_from_state", &P::manual_phase_from_state).only_written_when([](const P& p) {
            // The test sees the whole record, not just the field, so it has to name the same
            // member as the field it is attached to.
            return p.manual_phase_from_state;
          }),
          field("auto_phase_from_state", &P::auto_phase_from_state).only_written_when([](const P& p) {
            return p.auto_phase_from_state;
          }),
      }};
  return spec;
}

// These keys land beside `custom_name` in the section, not under an `overload` key, so a new one
// must not repeat a key of the other tables.
const RecordSpec<OverloadSettings>& overload_settings_spec() {
  using O = OverloadSettings;
  static const RecordSpec<O> spec{
      .name = "OverloadSettings",
      .fields = {
          field("overload_protection", &O::overload_protection),
          field("input_current_limit_a", &O::input_current_limit_a),
          field("overload_restart_delay_s", &O::overload_restart_delay_s),
          field("overload_cutoff_delay_s", &O::overload_cutoff_delay_s),
          field("overload_reduction_timeout_min", &O::overload_reduction_timeout_min),
          field("overload_reduction_count", &O::overload_reduction_count),
          field("overload_reduction_percent", &O::overload_reduction_percent),
          field("inverter_temperature_protection", &O::inverter_temperature_protection),
          field("inverter_temperature_hold_s", &O::inverter_temperature_hold_s),
      }};
  return spec;
}

// Ties the three groups to members of EvcsConfig. With `auto_mode` flattened, `start_soc_percent`
// is looked for directly in the section, next to `custom_name`, and no `auto_mode` key exists in
// the file. Initialising this spec calls the three group spec functions, so the groups are
// complete before it is and outlive it at program exit. Positional reading is switched off here,
// so values must come with their keys.
const RecordSpec<EvcsConfig>& evcs_config_spec() {
  static const RecordSpec<EvcsConfig> spec{
      .name = "EvcsConfig",
      .positional = false,
      .fields =
          {
              field("custom_name", &EvcsConfig::custom_name),
              field("auto_mode_type", &EvcsConfig::auto_mode_type,
                    enum_codec<AutoModeType>(auto_mode_type_names())),
          },
      .groups = {
          flatten(&EvcsConfig::auto_mode, auto_mode_settings_spec()),
          flatten(&EvcsConfig::phase_switch, phase_switch_settings_spec()),
          flatten(&EvcsConfig::overload, overload_settings_spec()),
      }};
  return spec;
}

// Looks only in this group's table: `start_soc_percent` is one of its fields, while the section's
// `custom_name` is not. The result is to be used with this same spec, since the other tables have
// their own fields.
std::size_t AutoModeSettings::field_from_key(std::string_view key) {
  return auto_mode_settings_spec().field_from_key(key);
}

std::size_t PhaseSwitchSettings::field_from_key(std::string_view key) {
  return phase_switch_settings_spec().field_from_key(key);
}

std::size_t OverloadSettings::field_from_key(std::string_view key) {
  return overload_settings_spec().field_from_key(key);
}

// Passing the outer spec is enough to fill `auto_mode`, `phase_switch` and `overload` as well,
// because it carries the flattened groups.
ReadResult<EvcsConfig> EvcsConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, evcs_config_spec());
}

// The path is taken by value and moved on, so it must not be used in this function after the call.
ReadResult<EvcsConfig> EvcsConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), evcs_config_spec());
}

// Writes the section under "evcs" and replaces an entry of that name. The group keys go straight
// into that object, so a client finds `overload_protection` at evcs.overload_protection.
void EvcsConfig::to_json_entry(nlohmann::json& object) const {
  object["evcs"] = record_to_json(*this, evcs_config_spec());
}

YamlNode EvcsConfig::write_yaml() const {
  return record_to_yaml(*this, evcs_config_spec());
}

// Wraps the outer spec, so code that handles this section through its codec gets the flattened
// groups too.
const Codec<EvcsConfig>& evcs_config_codec() {
  static const auto codec = record_codec(evcs_config_spec());
  return codec;
}

}  // namespace corvane::config
