// The `controls` section: every key has a default.
#include "config/io/sections.hpp"

namespace corvane::config {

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

const Codec<ControlsConfig>& controls_config_codec() {
  static const auto codec = record_codec(controls_config_spec());
  return codec;
}

}  // namespace corvane::config
