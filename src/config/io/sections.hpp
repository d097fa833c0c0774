// The record tables of the configuration's sections and of the whole
// configuration. Each section's table lives in its own file
// (section_<name>.cpp); the top-level record (config_record.cpp) refers to
// them through these accessors.
#pragma once

#include <string_view>
#include <vector>

#include "config/io/record.hpp"
#include "config/model.hpp"

namespace corvane::config {

const RecordSpec<ModbusConfig>& modbus_config_spec();
const RecordSpec<DefaultsConfig>& defaults_config_spec();
const RecordSpec<LoggingConfig>& logging_config_spec();
const RecordSpec<ScheduleItem>& schedule_item_spec();
const RecordSpec<ScheduleConfig>& schedule_config_spec();
const RecordSpec<ControlsConfig>& controls_config_spec();
const RecordSpec<WebConfig>& web_config_spec();
const RecordSpec<ModbusServerConfig>& modbus_server_config_spec();
const RecordSpec<VictronMqttConfig>& victron_mqtt_config_spec();
const RecordSpec<VictronGxConfig>& victron_gx_config_spec();
const RecordSpec<AutoModeSettings>& auto_mode_settings_spec();
const RecordSpec<PhaseSwitchSettings>& phase_switch_settings_spec();
const RecordSpec<OverloadSettings>& overload_settings_spec();
const RecordSpec<EvcsConfig>& evcs_config_spec();
const RecordSpec<PricingConfig>& pricing_config_spec();
const RecordSpec<UpdaterConfig>& updater_config_spec();
const RecordSpec<LegacyChargerProfiles>& legacy_charger_profiles_spec();
const RecordSpec<Config>& config_spec();

// The sections as field types of the top-level record. Each is instantiated
// in its section's file, so that the top level compiles quickly.
const Codec<ModbusConfig>& modbus_config_codec();
const Codec<DefaultsConfig>& defaults_config_codec();
const Codec<LoggingConfig>& logging_config_codec();
const Codec<ScheduleConfig>& schedule_config_codec();
const Codec<ControlsConfig>& controls_config_codec();
const Codec<WebConfig>& web_config_codec();
const Codec<ModbusServerConfig>& modbus_server_config_codec();
const Codec<VictronMqttConfig>& victron_mqtt_config_codec();
const Codec<VictronGxConfig>& victron_gx_config_codec();
const Codec<EvcsConfig>& evcs_config_codec();
const Codec<PricingConfig>& pricing_config_codec();
const Codec<UpdaterConfig>& updater_config_codec();
const Codec<LegacyChargerProfiles>& legacy_charger_profiles_codec();

// The charger integration: a record tagged by its "type" key whose body the
// tagged kind's table reads.
const Codec<ChargerIntegration>& charger_integration_codec();
// Every key a charger integration's record takes: "type", then each kind's
// settings in its table order, each key once.
std::vector<std::string_view> charger_integration_keys();

// The `updates` section when a positional configuration leaves it off (the
// built-in values of earlier releases, kept for that form only).
UpdaterConfig updater_config_left_off();

}  // namespace corvane::config
