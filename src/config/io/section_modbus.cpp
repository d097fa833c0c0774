// The `modbus` section (the Alfen charger's Modbus TCP endpoint) and the
// `defaults` section (the base currents).
#include "config/io/sections.hpp"

namespace corvane::config {

// Describes two separate sections, each by a table that its YAML reader, JSON reader, YAML writer
// and codec share. For the charger's endpoint only `ip` is marked required, so a section holding
// just that key can be read. The tables are built on first use and live until the program ends.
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

// Both currents are marked required, so a section giving only `intended_set_current` is incomplete
// and no value is assumed for `station_max_current`.
const RecordSpec<DefaultsConfig>& defaults_config_spec() {
  static const RecordSpec<DefaultsConfig> spec{
      .name = "DefaultsConfig",
      .fields = {
          field("intended_set_current", &DefaultsConfig::intended_set_current).require(),
          field("station_max_current", &DefaultsConfig::station_max_current).require(),
      }};
  return spec;
}

ReadResult<ModbusConfig> ModbusConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, modbus_config_spec());
}

ReadResult<ModbusConfig> ModbusConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), modbus_config_spec());
}

// Yields the mapping alone, without the `modbus` key, which the caller supplies.
YamlNode ModbusConfig::write_yaml() const {
  return record_to_yaml(*this, modbus_config_spec());
}

ReadResult<DefaultsConfig> DefaultsConfig::from_yaml_value(const DocValue& value) {
  return read_record_yaml(value, defaults_config_spec());
}

ReadResult<DefaultsConfig> DefaultsConfig::from_json_payload(const DocValue& value, KeyPath path) {
  return read_record_json(value, std::move(path), defaults_config_spec());
}

YamlNode DefaultsConfig::write_yaml() const {
  return record_to_yaml(*this, defaults_config_spec());
}

const Codec<ModbusConfig>& modbus_config_codec() {
  static const auto codec = record_codec(modbus_config_spec());
  return codec;
}

// Separate from the Modbus codec because a codec serves one record type; its initialiser builds
// the spec first if nothing has asked for it yet.
const Codec<DefaultsConfig>& defaults_config_codec() {
  static const auto codec = record_codec(defaults_config_spec());
  return codec;
}

}  // namespace corvane::config
