// Settings of earlier releases in a configuration document: refusing those
// that can no longer be honoured and moving retired keys to their current
// places. The same steps run when "config.yaml" is loaded and when the web
// interface receives a configuration.
//
// The steps look at the top-level mapping, at the mappings under `modbus`,
// `victron_mqtt`, `controls` and `evcs`, and at `pricing.source` and
// `schedule.mode`; a value that is not a mapping counts as absent unless a
// step says otherwise. Keys are compared byte for byte.
#pragma once

#include "config/io/doc_value.hpp"
#include "core/error.hpp"

namespace corvane::config {

// Tibber pricing and scheduling: a top-level "tibber" key, then a
// `pricing.source` or `schedule.mode` of "tibber" (ASCII letters of any
// case). The first match is the refusal (AppError::Validation).
AppResult<void> reject_legacy_tibber_settings(const DocValue& document);

// Modbus slave-ID fields ("socket_slave_id", "station_slave_id",
// "charger_type" under `modbus`, in this order), then a top-level
// "registers" key.
AppResult<void> reject_legacy_register_mappings(const DocValue& document);

// `victron_mqtt.control_enabled` is removed; every `evcs` mapping ends up
// with an `auto_mode_type` ("gx_controlled" when the removed flag was true,
// else "battery_powered"; an existing one is kept).
void migrate_legacy_gx_control_flag(DocValue& document);

// The retired Auto-mode keys of `controls` move to `evcs`, converted, when
// `evcs` has no "allow_battery_grid_power" yet; they are removed from
// `controls` in any case.
void migrate_legacy_evcs_soc_settings(DocValue& document);

// The retired phase-switching keys of `controls` move to `evcs` when `evcs`
// has no "multiple_relay_charging" yet; they are removed in any case.
void migrate_legacy_phase_switch_settings(DocValue& document);

// The two refusals, then the three migrations, in that order. The document
// is changed only when no refusal applies.
AppResult<void> apply_legacy_settings_rules(DocValue& document);

}  // namespace corvane::config
