// The `controls` section: every key has a default.
#include "config/io/sections.hpp"

namespace corvane::config {

// Binds each key of the section to a member of ControlsConfig in one table, and hands that table
// to the shared record functions for reading YAML and JSON, writing both, and looking up keys.
// Reader and writer therefore agree on key names: a member added to the struct takes part only
// once it has a line here. The table is built on the first call and the same object is returned
// from then on.
const RecordSpec<ControlsConfig>& controls_config_spec() {
  static const RecordSpec<ControlsConfig> spec{
      .name = "ControlsConfig",
      .fields = {
          field("autostart", &ControlsConfig::autostart),
          field("current_tolerance", &ControlsConfig::current_tolerance),
          field("update_difference_threshold", &ControlsConfig::update_difference_threshold),
          field("verification_delay", &ControlsConfig::verification_delay),
          field("max_retries", &ControlsConfig::max_retries),
          field("watchdog_interval_seconds", &ControlsConfig::watchdog_interval_seconds),
          field("max_set_current", &ControlsConfig::max_set_current),
          field("min_set_current", &ControlsConfig::min_set_current),
          field("current_update_interval", &ControlsConfig::current_update_interval),
          field("verify_delay", &ControlsConfig::verify_delay),
          field("ev_reporting_lag_ms", &ControlsConfig::ev_reporting_lag_ms),
          field("single_phase_only", &ControlsConfig::single_phase_only),
      }};
  return spec;
}

std::size_t ControlsConfig::field_from_key(std::string_view key) {
  return controls_config_spec().field_from_key(key);
}

ReadResult<ControlsConfig> ControlsConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, controls_config_spec());
}

ReadResult<ControlsConfig> ControlsConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), controls_config_spec());
}

nlohmann::json ControlsConfig::to_json_value() const {
  return record_to_json(*this, controls_config_spec());
}

// Stores the section under its own name in the caller's object, replacing a "controls" entry
// already there; to_json_value yields the bare section.
void ControlsConfig::to_json_entry(nlohmann::json& object) const {
  object["controls"] = to_json_value();
}

YamlNode ControlsConfig::write_yaml() const {
  return record_to_yaml(*this, controls_config_spec());
}

// Building the codec calls the spec function first, so the spec is constructed before the codec
// and destroyed after it.
const Codec<ControlsConfig>& controls_config_codec() {
  static const auto codec = record_codec(controls_config_spec());
  return codec;
}

}  // namespace corvane::config
