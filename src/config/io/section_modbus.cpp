// The `modbus` section (the Alfen charger's Modbus TCP endpoint) and the
// `defaults` section (the base currents).
#include "config/io/sections.hpp"

namespace corvane::config {

const RecordSpec<ModbusConfig>& modbus_config_spec() {
  static const RecordSpec<ModbusConfig> spec{.name = "ModbusConfig",
                                             .fields = {
                                                 field("ip", &ModbusConfig::ip).require(),
                                                 field("port", &ModbusConfig::port),
                                                 field("socket_id", &ModbusConfig::socket_id),
                                                 field("station_id", &ModbusConfig::station_id),
                                             }};
  return spec;
}

const RecordSpec<DefaultsConfig>& defaults_config_spec() {
  static const RecordSpec<DefaultsConfig> spec{
      .name = "DefaultsConfig",
      .fields = {
          field("intended_set_current", &DefaultsConfig::intended_set_current).require(),
          field("station_max_current", &DefaultsConfig::station_max_current).require(),
      }};
  return spec;
}

const Codec<ModbusConfig>& modbus_config_codec() {
  static const auto codec = record_codec(modbus_config_spec());
  return codec;
}

const Codec<DefaultsConfig>& defaults_config_codec() {
  static const auto codec = record_codec(defaults_config_spec());
  return codec;
}

}  // namespace corvane::config
